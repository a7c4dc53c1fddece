// What the user sees of the dialog windows on the virtual X servers, judged from their
// screenshots: every window is drawn (not blank) with its widgets inside its bounds; two
// windows open at once sit apart and the PIN dialog keeps the keyboard; under a window
// manager (openbox) the window that was active before a dialog gets the focus back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHash>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTextEdit>
#include <QTest>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BR_ROZeroz_TM.h"
#include "DialogTestSupport.h"
#include "ManagedDisplay.h"
#include "PinDialogRecorders.h"
#include "XDoTool.h"
#include "controllers/ChangeUserPinController.h"
#include "controllers/SetPinController.h"
#include "controllers/VerifyPinController.h"
#include "support/Eventually.h"
#include "views/CustomTextField.h"
#include "views/PinDialogWindow.h"
#include "views/PressConfirmWindow.h"
#include "views/TransInfoWindow.h"
#include "views/WaitingWindow.h"

extern char** environ;

namespace {

using talmor::test::Eventually;
using talmor::test::ManagedDisplay;
using talmor::test::XDoTool;

const char* const kTransfer =
    "Payee:Shenzhen Qianhai Weizhong International Trade and Logistics Co., Ltd.black\n"
    "Payee account:62220215070012345678901black\n"
    "Payee bank:Industrial and Commercial Bank of China, Shenzhen Futian Sub-branch\n"
    "Amount:CNY 128,500.00black\n"
    "Time:2024-09-30 14:23:05\n"
    "Purpose:Second instalment for invoice INV-2024-0917, container freight Yantian to Rotterdam\n";

const char* const kTransferChinese =
    "收款人名称:深圳前海微众国际贸易物流有限公司black\n"
    "收款账号:6222 0215 0700 1234 5678 901black\n"
    "收款银行:中国工商银行股份有限公司深圳福田支行\n"
    "金额:人民币 128,500.00 元black\n"
    "交易时间:2024-09-30 14:23:05\n"
    "用途:支付2024年第三季度集装箱海运费及港杂费\n";

// Numbers the customer compares with the token's display, in the widths that used to leave
// two digits on a line of their own.
const char* const kNumbers =
    "Payee:Zhang Wei 6217 8501 0000 1234 5678 90black\n"
    "Payee account:6217 8501 0000 1234 5678 90black\n"
    "Reference:TXN 2024 0930 1423 0512 3456 7890 1234 5\n"
    "Amount:CNY 1,284,516.37black\n"
    "Time:Requested 2024-09-30 14:23:05, executed 2024-10-01 09:00:00\n";

const char* const kNumbersChinese =
    "收款人:深圳前海微众国际贸易物流有限公司 6222 0215 0700 1234 5678 901black\n"
    "收款账号:6217 8501 0000 1234 5678 90black\n"
    "交易流水号:2024 0930 1423 0512 3456 7890 1234 5678 9012 3\n"
    "金额:人民币 1,284,516.37 元black\n"
    "交易时间:2024-09-30 14:23:05\n";

// A picture of a drawn window: several colours, none covering nearly all of it, and not
// black (what a failed capture gives).
::testing::AssertionResult Drawn(const QImage& image) {
  if (image.isNull()) return ::testing::AssertionFailure() << "no picture";
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) & 0xFFFFFF];
  }
  int most = 0;
  for (const int n : counts) most = std::max(most, n);
  const double share = static_cast<double>(most) / (image.width() * image.height());
  if (counts.size() < 8 || share > 0.99) {
    return ::testing::AssertionFailure() << counts.size() << " colours, the commonest on " << share * 100 << "%";
  }
  if (counts.value(0, 0) == most) return ::testing::AssertionFailure() << "mostly black";
  return ::testing::AssertionSuccess();
}

// More than one colour in the area of the picture: something is drawn there.
bool Painted(const QImage& image, const QRect& area) {
  const QRect inside = area.intersected(image.rect());
  if (inside.isEmpty()) return false;
  const QRgb first = image.pixel(inside.topLeft());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

bool ShowsSomething(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) return !label->text().isEmpty();
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return !button->text().isEmpty();
  return qobject_cast<const QLineEdit*>(w) != nullptr || qobject_cast<const QTextEdit*>(w) != nullptr;
}

struct WindowCase {
  const char* shot;
  std::function<std::unique_ptr<QWidget>(DialogHost&)> make;
};

template <typename Controller>
std::function<std::unique_ptr<QWidget>(DialogHost&)> PinWindow(int64_t language) {
  return [language](DialogHost& host) {
    auto window = std::make_unique<PinDialogWindow>(std::make_unique<Controller>(host), language);
    window->Show();
    return std::unique_ptr<QWidget>(std::move(window));
  };
}

// A PIN dialog in which the user typed keys, then what an input method committed, and
// its field refused the last of it.
template <typename Controller>
std::function<std::unique_ptr<QWidget>(DialogHost&)> RefusingPinWindow(int64_t language, const QString& typed,
                                                                       const QString& committed = QString()) {
  return [language, typed, committed](DialogHost& host) {
    auto window = std::make_unique<PinDialogWindow>(std::make_unique<Controller>(host), language);
    window->Show();
    QTest::keyClicks(window->field(0), typed);
    if (!committed.isEmpty()) {
      QInputMethodEvent event;
      event.setCommitString(committed);
      QCoreApplication::sendEvent(window->field(0), &event);
    }
    EXPECT_FALSE(window->refusal(0)->text().isEmpty());
    return std::unique_ptr<QWidget>(std::move(window));
  };
}

template <typename Window>
std::function<std::unique_ptr<QWidget>(DialogHost&)> Notice(const char* text, int64_t language) {
  return [text, language](DialogHost&) {
    auto window = std::make_unique<Window>(text, language);
    window->Show();
    return std::unique_ptr<QWidget>(std::move(window));
  };
}

TEST(DialogScreens, EveryWindowIsDrawnWithItsWidgetsInsideItsBounds) {
  talmor::test::TestApplication();
  const WindowCase cases[] = {
      {"screen_verify_2052", PinWindow<VerifyPinController>(2052)},
      {"screen_set_1033", PinWindow<SetPinController>(1033)},
      {"screen_change_2052", PinWindow<ChangeUserPinController>(2052)},
      {"screen_transaction_1033", Notice<TransInfoWindow>(kTransfer, 1033)},
      {"screen_transaction_2052", Notice<TransInfoWindow>(kTransferChinese, 2052)},
      {"screen_transaction_numbers_1033", Notice<TransInfoWindow>(kNumbers, 1033)},
      {"screen_transaction_numbers_2052", Notice<TransInfoWindow>(kNumbersChinese, 2052)},
      {"screen_verify_refused_1033", RefusingPinWindow<VerifyPinController>(1033, "1234567890123")},
      {"screen_change_refused_2052", RefusingPinWindow<ChangeUserPinController>(2052, "8521", QString::fromUtf8("密码"))},
      {"screen_press_confirm_2052", Notice<PressConfirmWindow>("common sign", 2052)},
      {"screen_waiting_1033", Notice<WaitingWindow>("busy", 1033)},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.shot);
    talmor::test::RecordingHost host;
    const std::unique_ptr<QWidget> window = c.make(host);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_FALSE(window->windowTitle().isEmpty());
    const QImage shot = talmor::test::SaveWindowShot(window->winId(), c.shot);
    ASSERT_TRUE(Drawn(shot));
    int checked = 0;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(window.get()) || !ShowsSomething(w)) continue;
      QRect area(w->mapTo(window.get(), QPoint(0, 0)), w->size());
      // A label of the transaction list shows where the scrolled view shows it.
      for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (const auto* scroll = qobject_cast<const QScrollArea*>(p)) {
          const QWidget* port = scroll->viewport();
          area = area.intersected(QRect(port->mapTo(window.get(), QPoint(0, 0)), port->size()));
          break;
        }
      }
      if (area.isEmpty()) continue;
      EXPECT_TRUE(window->rect().contains(area)) << w->metaObject()->className();
      EXPECT_TRUE(Painted(shot, area)) << w->metaObject()->className();
      ++checked;
    }
    EXPECT_GE(checked, 1);
  }
}

// A PIN callback that keeps what it was handed and closes the dialog.
struct HandedPins {
  std::mutex lock;
  std::vector<std::string> pins;
  uint32_t slot = 0;
};

long KeepAndClose(void* args, char* pin, size_t len) {
  auto* handed = static_cast<HandedPins*>(args);
  {
    std::lock_guard<std::mutex> hold(handed->lock);
    handed->pins.emplace_back(pin, len);
  }
  FrmCloseWindow(handed->slot);
  return 0;
}

struct Rect {
  QRect r;
  std::string window;
};

// A window's place on the bare display, where no window manager moves it into a frame.
QRect BareRect(const std::string& window) {
  int x = 0, y = 0, width = 0, height = 0;
  if (!XDoTool::Geometry(window, &x, &y, &width, &height)) return {};
  return QRect(x, y, width, height);
}

// The screen the windows are on: where a window is, and a picture of an area.
struct Screen {
  std::function<QRect(const std::string&)> rectOf;
  std::function<QImage(const QRect&)> grab;
};

// The visible dialog windows and where they are on the screen.
std::vector<Rect> DialogRects(const Screen& screen) {
  std::vector<Rect> rects;
  for (const std::string& w : XDoTool::DialogWindows()) {
    const QRect r = screen.rectOf(w);
    if (!r.isEmpty()) rects.push_back({r, w});
  }
  return rects;
}

// A verify-PIN dialog (slot 2), then a press-confirm window (slot 1) over it, as two
// callers open them: they do not overlap, and the PIN typed goes to the verify dialog.
void TwoWindowsAtOnce(const std::string& shot, const Screen& screen,
                      const std::function<void(const std::string& verify)>& whileBothUp = nullptr) {
  HandedPins handed;
  handed.slot = 2;
  char buffer[31] = {};
  auto verify = std::async(std::launch::async,
                           [&] { return FrmVerifyPin(2, 2052, KeepAndClose, &handed, buffer, sizeof buffer); });
  const std::string verifyWindow = XDoTool::WaitForWindow("验证密码");
  ASSERT_NE(verifyWindow, "");
  auto press = std::async(std::launch::async, [] { return FrmPressConfirm("common sign", 1, 2052); });
  ASSERT_TRUE(XDoTool::WaitForWindowCount(2));
  const std::vector<Rect> rects = DialogRects(screen);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_FALSE(rects[0].r.intersects(rects[1].r)) << "two windows overlap";
  const QRect both = rects[0].r.united(rects[1].r);
  const QImage picture = screen.grab(both);
  if (!picture.isNull()) picture.save(QString::fromStdString(talmor::test::ScreenshotPath(shot)));
  EXPECT_TRUE(Drawn(picture));
  for (const Rect& r : rects) EXPECT_TRUE(Drawn(picture.copy(r.r.translated(-both.topLeft())))) << r.window;
  if (whileBothUp) whileBothUp(verifyWindow);
  // The keys go to the PIN dialog, not to the window that came after it.
  ASSERT_TRUE(XDoTool::Type("135790"));
  ASSERT_TRUE(XDoTool::Key("Return"));
  ASSERT_EQ(verify.wait_for(std::chrono::milliseconds(talmor::test::kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(verify.get(), 0);
  EXPECT_EQ(handed.pins, std::vector<std::string>{"135790"});
  EXPECT_EQ(FrmCloseWindow(1), 0);
  ASSERT_EQ(press.wait_for(std::chrono::milliseconds(talmor::test::kPatienceMs)), std::future_status::ready);
  EXPECT_TRUE(XDoTool::WaitForWindowCount(0));
}

TEST(DialogScreens, TwoWindowsAtOnceSitApartAndThePinDialogKeepsTheKeys) {
  talmor::test::TestApplication();
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  TwoWindowsAtOnce("two_windows_bare", {BareRect, [](const QRect& area) {
                      QScreen* screen = QGuiApplication::primaryScreen();
                      return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
                    }});
}

// A window of another program on the managed display, standing for the browser.
class Browser {
 public:
  Browser() {
    char name[] = "xmessage";
    char title[] = "-title";
    char titleText[] = "Online banking";
    char text[] = "Online banking: transfer of CNY 128,500.00";
    char* argv[] = {name, title, titleText, text, nullptr};
    if (posix_spawnp(&pid_, "xmessage", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Browser() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Its window, once it is up.
  std::string Window() const {
    std::string out;
    if (!XDoTool::Run({"search", "--sync", "--onlyvisible", "--name", "^Online banking$"}, &out)) return "";
    return out.substr(0, out.find('\n'));
  }

 private:
  pid_t pid_ = -1;
};

uint32_t Id(const std::string& window) { return static_cast<uint32_t>(std::stoul(window)); }

TEST(DialogScreens, UnderAWindowManagerTheFocusStaysInThePinDialogAndGoesBackAfter) {
  talmor::test::TestApplication();
  ManagedDisplay wm;
  ASSERT_TRUE(wm.available()) << "the xvfb fixture names no display with a window manager";
  ASSERT_TRUE(XDoTool::WaitForWindowCount(0));
  Browser browser;
  const std::string page = browser.Window();
  ASSERT_NE(page, "");
  ASSERT_TRUE(XDoTool::Run({"windowactivate", "--sync", page}));
  ASSERT_TRUE(Eventually([&] { return wm.ActiveWindow() == Id(page); }));

  const Screen managed{[&](const std::string& w) { return wm.WindowRect(Id(w)); },
                       [&](const QRect& area) { return wm.Grab(area); }};
  TwoWindowsAtOnce(
      "two_windows_openbox", managed,
      [&](const std::string& verify) {
        // The window manager made the PIN dialog active, and the press-confirm window that
        // came after it left it so.
        EXPECT_EQ(wm.ActiveWindow(), Id(verify));
      });
  // Both dialogs are gone: the browser is active again.
  EXPECT_TRUE(Eventually([&] { return wm.ActiveWindow() == Id(page); }));

  // A dialog cancelled by the user gives the focus back as well.
  HandedPins handed;
  char buffer[31] = {};
  auto verify = std::async(std::launch::async,
                           [&] { return FrmVerifyPin(6, 1033, KeepAndClose, &handed, buffer, sizeof buffer); });
  const std::string dialog = XDoTool::WaitForWindow("Verify password");
  ASSERT_NE(dialog, "");
  ASSERT_TRUE(Eventually([&] { return wm.ActiveWindow() == Id(dialog); }));
  // The dialog and the browser behind it, as the user sees them.
  // Title bars included.
  const QRect area = wm.WindowRect(Id(dialog)).united(wm.WindowRect(Id(page))).adjusted(-8, -32, 8, 8);
  const QImage shot = wm.Grab(area);
  shot.save(QString::fromStdString(talmor::test::ScreenshotPath("openbox_verify_over_browser")));
  EXPECT_TRUE(Drawn(shot));
  ASSERT_TRUE(XDoTool::Key("Escape"));
  ASSERT_EQ(verify.wait_for(std::chrono::milliseconds(talmor::test::kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(verify.get(), 15);
  EXPECT_TRUE(Eventually([&] { return wm.ActiveWindow() == Id(page); }));
}

}  // namespace
