#include "views/ExpandableView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWindow>
#include <QScreen>
#include <algorithm>

#include "views/DesktopWindows.h"
#include "views/SoftKeyboardView.h"

namespace {

Frame ToFrame(const QRect& r) { return Frame{r.x(), r.y(), r.width(), r.height()}; }

// Space kept between two dialog windows, and around a window for a window manager's
// borders and title, which are not known before the window is up.
constexpr int kGap = 12;
constexpr int kBorders = 32;
constexpr int kStep = 48;
// How long a window may take to appear on the screen once shown; only a display that
// hangs meets this bound.
constexpr int kExposePatienceMs = 5000;

bool Free(const QRect& candidate, const QRect& screen, const std::vector<QRect>& taken) {
  if (!screen.contains(candidate)) return false;
  const QRect around = candidate.adjusted(-kGap, -kGap, kGap, kGap);
  for (const QRect& t : taken) {
    if (around.intersects(t)) return false;
  }
  return true;
}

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

void ExpandableView::setDialogTitle(const std::string& title) {
  const std::string shown = controller_.windowTitle(title);
  setWindowTitle(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}

SoftKeyboardView* ExpandableView::keyboardPanel() {
  if (panel_ == nullptr && controller_.keyboard() != nullptr) {
    panel_ = new SoftKeyboardView(*controller_.keyboard(), this);
    panel_->hide();
  }
  return panel_;
}

QPoint ExpandableView::PlaceBeside(const QRect& screen, const QSize& size, const std::vector<QRect>& taken) {
  const QRect centre(screen.x() + (screen.width() - size.width()) / 2,
                     screen.y() + (screen.height() - size.height()) / 2, size.width(), size.height());
  if (taken.empty()) return centre.topLeft();
  QRect all;
  for (const QRect& t : taken) all = all.united(t);
  std::vector<QPoint> candidates = {
      centre.topLeft(),
      {all.right() + 1 + kGap * 2, centre.y()},
      {all.left() - kGap * 2 - size.width(), centre.y()},
      {centre.x(), all.bottom() + 1 + kGap * 2},
      {centre.x(), all.top() - kGap * 2 - size.height()},
  };
  for (int step = 1; step * kStep < screen.height(); ++step) {
    candidates.push_back(centre.topLeft() + QPoint(step * kStep, step * kStep));
    candidates.push_back(centre.topLeft() - QPoint(step * kStep, step * kStep));
  }
  for (const QPoint& p : candidates) {
    if (Free(QRect(p, size), screen, taken)) return p;
  }
  // The screen is full: at least not exactly over the newest one.
  const QPoint offset = taken.back().topLeft() + QPoint(kStep, kStep);
  return {std::min(offset.x(), screen.right() - size.width()), std::min(offset.y(), screen.bottom() - size.height())};
}

void ExpandableView::present() {
  if (!desktop_) desktop_ = DesktopWindows::OfApplication();
  std::vector<DesktopWindows::Shown> others;
  // This window is not up yet: every dialog window that is up is another's.
  if (desktop_) others = desktop_->OtherDialogs(static_cast<uint32_t>(internalWinId()));
  if (!placed_) {
    const Frame s = ScreenFrame();
    std::vector<QRect> taken;
    for (const auto& o : others) taken.push_back(o.frame);
    // Room for a window manager's title and borders around the window.
    const QSize room = size() + QSize(2 * kBorders, 2 * kBorders);
    const QPoint at = PlaceBeside(QRect(s.x, s.y, s.width, s.height), room, taken) + QPoint(kBorders, kBorders);
    move(at);
    placed_ = true;
  }
  const bool takesFocus = !(yieldsFocus_ && !others.empty());
  if (!takesFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  }
  if (desktop_ && returnTo_ == 0) {
    // A dialog over another gives the focus back, in the end, where the first one would.
    const uint32_t active = desktop_->ActiveWindow();
    returnTo_ = desktop_->IsDialogWindow(active) ? desktop_->ReturnWindow(active) : active;
  }
  show();
  raise();
  if (takesFocus) activateWindow();
  if (!desktop_) return;
  if (returnTo_ != 0) desktop_->SetReturnWindow(static_cast<uint32_t>(winId()), returnTo_);
  // Up means on the screen, where the next dialog window looks for the ones before it.
  QElapsedTimer waited;
  waited.start();
  while (windowHandle() != nullptr && !windowHandle()->isExposed() && waited.elapsed() < kExposePatienceMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

void ExpandableView::withdraw() {
  const uint32_t own = static_cast<uint32_t>(winId());
  const bool hadFocus = isActiveWindow() || (desktop_ && desktop_->ActiveWindow() == own);
  hide();
  if (!desktop_ || !hadFocus || !desktop_->ManagerRuns()) return;
  // The topmost dialog still up that takes input, else the window before the dialogs.
  const std::vector<DesktopWindows::Shown> others = desktop_->OtherDialogs(own);
  for (auto o = others.rbegin(); o != others.rend(); ++o) {
    if (desktop_->AcceptsFocus(o->window)) {
      desktop_->Activate(o->window);
      return;
    }
  }
  if (desktop_->Exists(returnTo_)) desktop_->Activate(returnTo_);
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
