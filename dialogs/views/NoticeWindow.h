#pragma once

#include <QCloseEvent>
#include <QLabel>
#include <string>

#include "controllers/ExpandableViewController.h"
#include "views/DialogWindow.h"
#include "views/ExpandableView.h"

// A window with no action of its own (transaction details, press-confirm, waiting): no
// soft keyboard, and only the application closes it.
class NoticeWindow : public ExpandableView, public DialogWindow {
 public:
  explicit NoticeWindow(ExpandableViewController& controller);

  void CloseFromCaller() override;
  bool closedByCaller() const { return closed_; }

  // A label for a text of the language files: line ends as the platform draws them.
  static QLabel* MessageLabel(const std::string& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool closed_ = false;
};
