#pragma once

#include <QIcon>
#include <QPushButton>

// A key of the soft keyboard: a pointing-hand cursor and, when given, a second image while
// the pointer is over it. Keys never take the focus, so typing stays in the PIN field.
class CustomCursorButton : public QPushButton {
 public:
  explicit CustomCursorButton(QWidget* parent = nullptr);

  void setNormalImage(const QIcon& normal, const QIcon& hover);
  // The title as shown: "&" is a character here, not a shortcut mark.
  void setTitle(const QString& title);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QIcon normalImage_;
  QIcon hoverImage_;
};
