#include "views/ExpandableView.h"

#include <QGuiApplication>
#include <QScreen>

#include "views/SoftKeyboardView.h"

namespace {

Frame ToFrame(const QRect& r) { return Frame{r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

ExpandableView::ExpandableView(ExpandableViewController& controller, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), controller_(controller) {
  switch_ = new QCheckBox(this);
  switch_->setFocusPolicy(Qt::NoFocus);
  connect(switch_, &QCheckBox::clicked, this, [this](bool on) { controller_.showKeyBoard(on); });
  controller_.setWindow(this);
}

// The controller may be gone by now: it belongs to the dialog built on this view.
ExpandableView::~ExpandableView() = default;

void ExpandableView::setMiddleBox(QWidget* box, int minimumWidth) {
  middleBox_ = box;
  box->setParent(this);
  const QSize hint = box->sizeHint();
  middleHeight_ = hint.height();
  setFixedSize(std::max(hint.width(), minimumWidth), middleHeight_);
  PlaceChildren();
}

SoftKeyboardView* ExpandableView::keyboardPanel() {
  if (panel_ == nullptr && controller_.keyboard() != nullptr) {
    panel_ = new SoftKeyboardView(*controller_.keyboard(), this);
    panel_->hide();
  }
  return panel_;
}

void ExpandableView::present() {
  if (!placed_) {
    const Frame screen = ScreenFrame();
    move(screen.x + (screen.width - width()) / 2, screen.y + (screen.height - height()) / 2);
    placed_ = true;
  }
  show();
  raise();
  activateWindow();
}

Frame ExpandableView::WindowFrame() const { return ToFrame(geometry()); }

Frame ExpandableView::ScreenFrame() const {
  const QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  return s != nullptr ? ToFrame(s->availableGeometry()) : Frame{};
}

void ExpandableView::SetWindowFrame(const Frame& frame) {
  setFixedSize(frame.width, frame.height);
  setGeometry(frame.x, frame.y, frame.width, frame.height);
  PlaceChildren();
}

void ExpandableView::SetPanelShown(bool shown) {
  SoftKeyboardView* panel = keyboardPanel();
  if (panel == nullptr) return;
  panel->setVisible(shown);
  PlaceChildren();
}

void ExpandableView::SetSwitchOn(bool on) { switch_->setChecked(on); }

void ExpandableView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceChildren();
}

void ExpandableView::PlaceChildren() {
  if (middleBox_ != nullptr) middleBox_->setGeometry(0, 0, width(), middleHeight_);
  if (panel_ != nullptr) panel_->setGeometry(0, middleHeight_, width(), std::max(0, height() - middleHeight_));
}
