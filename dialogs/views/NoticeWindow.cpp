#include "views/NoticeWindow.h"

NoticeWindow::NoticeWindow(ExpandableViewController& controller) : ExpandableView(controller) {
  keyboardSwitch()->hide();
  // Nothing is typed here: a PIN dialog that is up keeps the keyboard.
  setYieldsFocus(true);
}

void NoticeWindow::CloseFromCaller() {
  closed_ = true;
  withdraw();
}

QLabel* NoticeWindow::MessageLabel(const std::string& text) {
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace("\r\n", "\n").replace('\r', '\n');
  auto* label = new QLabel(shown);
  label->setWordWrap(true);
  return label;
}

void NoticeWindow::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
  } else {
    event->ignore();
  }
}
