#include "views/TransInfoWindow.h"

#include <QApplication>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kDocumentWidth = 2 * TransInfoController::kColumnWidth + 4;

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Lets a value break between any two characters, as the list wants.
QString BreakAnywhere(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (!out.isEmpty() && !c.isLowSurrogate()) out += QChar(0x200B);
    out += c;
  }
  return out;
}

}  // namespace

QLabel* TransInfoWindow::ListLabel(const std::string& text, double pointSize, bool bold, bool isName) {
  auto* label = new QLabel(isName ? FromUtf8(text) : BreakAnywhere(FromUtf8(text)));
  QFont font = QApplication::font();
  // The layout's points are the screen's logical pixels, so are the sizes of its fonts.
  if (pointSize > 0) font.setPixelSize(qRound(pointSize));
  font.setBold(bold);
  label->setFont(font);
  label->setFrameShape(QFrame::Box);
  label->setAlignment((isName ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
  return label;
}

double TransInfoWindow::LabelMeasurer::FittedWidth(const std::string& text, double pointSize, bool bold) const {
  const std::unique_ptr<QLabel> label(ListLabel(text, pointSize, bold, true));
  return label->sizeHint().width();
}

TransInfoWindow::TransInfoWindow(const std::string& transactionText, int64_t languageId,
                                 std::unique_ptr<TransInfoController> controller)
    : NoticeWindow(*controller), controller_(std::move(controller)), text_(transactionText), languageId_(languageId) {
  auto* box = new QWidget;
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(12, 12, 12, 12);
  warning_ = new QTextEdit;
  warning_->setReadOnly(true);
  warning_->setFixedHeight(130);
  rows->addWidget(warning_);
  scroll_ = new QScrollArea;
  scroll_->setFixedSize(kDocumentWidth + 24, 300);
  document_ = new QWidget;
  scroll_->setWidget(document_);
  rows->addWidget(scroll_);
  setMiddleBox(box, kDocumentWidth + 48);
}

void TransInfoWindow::Show() {
  controller_->Promptlet(text_, languageId_);
  Fill();
  present();
}

void TransInfoWindow::Fill() {
  setWindowTitle(FromUtf8(controller_->title()));
  QFont font = QApplication::font();
  font.setPixelSize(qRound(controller_->warnFontSize()));
  warning_->setFont(font);
  warning_->setPlainText(FromUtf8(controller_->warningText()));
  RemoveLabels();
  const TransInfoController::Layout layout = controller_->setScreenMsg(LabelMeasurer());
  document_->setFixedSize(kDocumentWidth, layout.documentHeight);
  for (const auto& l : layout.labels) {
    QLabel* label = ListLabel(l.text, controller_->infoFontSize(), l.bold, l.isName);
    label->setWordWrap(true);
    label->setParent(document_);
    // The layout counts from the bottom; the widgets from the top. Its rows take a line of
    // text as 20 points high: a font that draws taller gets the height it needs, downwards
    // into the gap before the next row, rather than being cut.
    const int height = std::max(l.frame.height, label->heightForWidth(l.frame.width));
    label->setGeometry(l.frame.x, layout.documentHeight - l.frame.y - l.frame.height, l.frame.width, height);
    label->show();
    labels_.push_back(label);
  }
  scroll_->ensureVisible(0, 0);
}

void TransInfoWindow::RemoveLabels() {
  for (QLabel* label : labels_) delete label;
  labels_.clear();
}

void TransInfoWindow::CloseFromCaller() {
  NoticeWindow::CloseFromCaller();
  RemoveLabels();
}
