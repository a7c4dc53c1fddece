#pragma once

#include <QLineEdit>
#include <functional>

// A PIN field: masked, the caret always at the end, nothing to select, copy or drag. It
// never edits itself: what the user types, pastes or commits through an input method is
// offered whole to the dialog, which decides and sets the text the field shows.
class CustomTextField : public QLineEdit {
 public:
  explicit CustomTextField(QWidget* parent = nullptr);

  std::function<void(const QString&)> offered;
  std::function<void()> deleteBackward;
  std::function<void()> insertTab;
  std::function<void()> insertNewline;
  std::function<void(bool)> focusChanged;

  bool beFocued() const { return bFocused; }
  // Shows text with the caret at its end.
  void showText(const QString& text);

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void Offer(const QString& text);
  void PinCaret();

  bool bFocused = false;
};
