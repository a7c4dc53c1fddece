/*
 * Takes over the input handling of a line edit, so that typed, pasted and composed text goes to
 * callbacks instead of into the field. Offer passes text on, and the owner answers through
 * showText, the one place here that changes the content. Callbacks may be left unset; the input
 * they stand for is then dropped. PinCaret is repeated after each step that could move the caret
 * or select text.
 */
#include "views/CustomTextField.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>

CustomTextField::CustomTextField(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setDragEnabled(false);
  setAcceptDrops(false);
  setContextMenuPolicy(Qt::NoContextMenu);
}

void CustomTextField::showText(const QString& text) {
  setText(text);
  PinCaret();
}

void CustomTextField::PinCaret() {
  deselect();
  setCursorPosition(static_cast<int>(text().size()));
}

void CustomTextField::Offer(const QString& text) {
  if (!text.isEmpty() && offered) offered(text);
  PinCaret();
}

bool CustomTextField::event(QEvent* event) {
  // Tab belongs to the dialog, ahead of the usual focus chain.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab &&
      static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier && insertTab) {
    insertTab();
    return true;
  }
  return QLineEdit::event(event);
}

// The base class is not called on any path, since QLineEdit would then edit the text itself.
void CustomTextField::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste)) {
    Offer(QGuiApplication::clipboard()->text());
    return;
  }
  switch (event->key()) {
    case Qt::Key_Backspace:
      if (deleteBackward) deleteBackward();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (insertNewline) insertNewline();
      return;
    case Qt::Key_Escape:
      event->ignore();  // the window's
      return;
    default:
      break;
  }
  const QString typed = event->text();
  // Control characters are dropped here: Ctrl+A, for one, arrives as a character that is not
  // printable.
  if (!typed.isEmpty() && typed.at(0).isPrint()) Offer(typed);
}

void CustomTextField::keyReleaseEvent(QKeyEvent* event) { event->accept(); }

void CustomTextField::inputMethodEvent(QInputMethodEvent* event) {
  // Only committed text counts; a composition still in progress has an empty commit string, which
  // Offer does not pass on.
  Offer(event->commitString());
  event->accept();
}

// The base handler would put the caret where the click fell, so only the focus is taken from the
// press.
void CustomTextField::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  PinCaret();
  event->accept();
}

void CustomTextField::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void CustomTextField::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CustomTextField::contextMenuEvent(QContextMenuEvent*) {}

void CustomTextField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // Must follow the base handler, which selects the whole text when the focus arrives by Tab.
  PinCaret();
  // Set before the callback, so that beFocued() already gives the new state inside it.
  bFocused = true;
  if (focusChanged) focusChanged(true);
}

void CustomTextField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  bFocused = false;
  if (focusChanged) focusChanged(false);
}
