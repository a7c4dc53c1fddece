/*
 * Shows a transaction's texts as bordered labels in a scrolled document under a warning. The
 * controller computes the layout but has the heights measured here, with labels from the same
 * ListLabel() that makes the shown ones, so measured and drawn heights agree. The constructor
 * builds the fixed frame; Fill() replaces its contents on each Show().
 */
#include "views/TransInfoWindow.h"

#include <QApplication>
#include <QFontMetrics>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "views/WrapMarks.h"

namespace {

constexpr int kDocumentWidth = 2 * TransInfoController::kColumnWidth + 4;
// Between a label's border and its text.
constexpr int kLabelMargin = 3;
// Room left on a line for the rounding of the widths of the characters.
constexpr int kLineSlack = 2;
// The label's text as the transaction gave it, without the wrap marks.
constexpr const char* kGivenText = "givenText";

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Returns a label without a parent, which the caller owns. A size of zero or less keeps the
// application font's size.
QLabel* TransInfoWindow::ListLabel(const std::string& text, int width, double pointSize, bool bold, bool isName) {
  auto* label = new QLabel;
  QFont font = QApplication::font();
  // The layout's points are the screen's logical pixels, so are the sizes of its fonts.
  if (pointSize > 0) font.setPixelSize(qRound(pointSize));
  font.setBold(bold);
  label->setFont(font);
  label->setFrameShape(QFrame::Box);
  label->setMargin(kLabelMargin);
  label->setIndent(0);
  label->setWordWrap(true);
  label->setAlignment((isName ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
  // The transaction's texts are shown as they are, never read as markup.
  label->setTextFormat(Qt::PlainText);
  // The frame shape must be set by now, as it decides frameWidth(). With a frame 1 wide, a width
  // of 200 leaves 200 - 2 * (1 + 3) - 2 = 190 for the text.
  const int lineWidth = width - 2 * (label->frameWidth() + kLabelMargin) - kLineSlack;
  const QFontMetrics metrics(font);
  const QString given = FromUtf8(text);
  label->setText(WrapMarks::Mark(given, [&metrics](const QString& t) { return metrics.horizontalAdvance(t); },
                                 lineWidth));
  // The displayed text may hold wrap marks, so ShownText() reads this copy instead.
  label->setProperty(kGivenText, given);
  return label;
}

QString TransInfoWindow::ShownText(const QLabel& label) { return label.property(kGivenText).toString(); }

int TransInfoWindow::LabelMeasurer::WrappedHeight(const std::string& text, int width, double pointSize, bool bold,
                                                  bool isName) const {
  // The label serves the measurement only and is deleted on return.
  const std::unique_ptr<QLabel> label(ListLabel(text, width, pointSize, bold, isName));
  return label->heightForWidth(width);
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
  setDialogTitle(controller_->title());
  QFont font = QApplication::font();
  font.setPixelSize(qRound(controller_->warnFontSize()));
  warning_->setFont(font);
  warning_->setPlainText(FromUtf8(controller_->warningText()));
  // The old labels go before the new layout is placed, so labels_ matches the current layout only.
  RemoveLabels();
  const TransInfoController::Layout layout = controller_->setScreenMsg(LabelMeasurer());
  document_->setFixedSize(kDocumentWidth, layout.documentHeight);
  for (const auto& l : layout.labels) {
    QLabel* label = ListLabel(l.text, l.frame.width, controller_->infoFontSize(), l.bold, l.isName);
    label->setParent(document_);
    // The layout counts from the bottom; the widgets from the top.
    label->setGeometry(l.frame.x, layout.documentHeight - l.frame.y - l.frame.height, l.frame.width, l.frame.height);
    // A child added to a parent that is already visible stays hidden until it is shown, as when
    // Show() runs again.
    label->show();
    labels_.push_back(label);
  }
  scroll_->ensureVisible(0, 0);
}

void TransInfoWindow::RemoveLabels() {
  // Deleting a label also takes it out of document_, so no child pointer is left behind there.
  for (QLabel* label : labels_) delete label;
  labels_.clear();
}

// The window is hidden first, so the list is not seen emptying.
void TransInfoWindow::CloseFromCaller() {
  NoticeWindow::CloseFromCaller();
  RemoveLabels();
}
