/*
 * Swaps the button's icon as the pointer enters and leaves, and sets it up so that neither a click
 * nor Enter in a dialog draws the keyboard focus or the default action to it.
 */
#include "views/CustomCursorButton.h"

#include <QEnterEvent>

CustomCursorButton::CustomCursorButton(QWidget* parent) : QPushButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setAutoDefault(false);
}

void CustomCursorButton::setNormalImage(const QIcon& normal, const QIcon& hover) {
  normalImage_ = normal;
  hoverImage_ = hover;
  setIcon(normalImage_);
}

void CustomCursorButton::setTitle(const QString& title) {
  // Replaced in a copy: "A&B" becomes "A&&B", which Qt draws as "A&B".
  QString shown = title;
  setText(shown.replace("&", "&&"));
}

void CustomCursorButton::enterEvent(QEnterEvent* event) {
  if (!hoverImage_.isNull()) setIcon(hoverImage_);
  QPushButton::enterEvent(event);
}

void CustomCursorButton::leaveEvent(QEvent* event) {
  if (!normalImage_.isNull()) setIcon(normalImage_);
  QPushButton::leaveEvent(event);
}
