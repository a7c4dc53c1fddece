#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QTextEdit>
#include <vector>

#include "controllers/TransInfoController.h"
#include "views/NoticeWindow.h"

// The transaction-details window: the warning paragraph above a scrolled list of name and
// value labels placed where the controller's layout puts them.
class TransInfoWindow : public NoticeWindow {
 public:
  // Measures as the labels draw: a label of the text at the width, its height for it.
  class LabelMeasurer : public TransInfoController::TextMeasurer {
   public:
    int WrappedHeight(const std::string& text, int width, double pointSize, bool bold, bool isName) const override;
  };

  TransInfoWindow(const std::string& transactionText, int64_t languageId,
                  std::unique_ptr<TransInfoController> controller = std::make_unique<TransInfoController>());

  void Show() override;
  void CloseFromCaller() override;

  TransInfoController& controller() const { return *controller_; }
  QWidget* document() const { return document_; }
  QTextEdit* warning() const { return warning_; }
  QScrollArea* scroll() const { return scroll_; }
  // The labels as shown, in the order of the layout.
  const std::vector<QLabel*>& labels() const { return labels_; }

  // A label of the list's look at a column's width: bordered, no background, the given
  // size, its text wrapping at words, inside words only where a word is wider than the
  // column, and keeping numbers together (WrapMarks).
  static QLabel* ListLabel(const std::string& text, int width, double pointSize, bool bold, bool isName);
  // The text a list label shows, as the transaction gave it (without the wrap marks).
  static QString ShownText(const QLabel& label);

 private:
  void Fill();
  void RemoveLabels();

  std::unique_ptr<TransInfoController> controller_;
  std::string text_;
  int64_t languageId_;
  QTextEdit* warning_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* document_ = nullptr;
  std::vector<QLabel*> labels_;
};
