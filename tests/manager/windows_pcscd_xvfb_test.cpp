// The token manager's real windows on the suite's virtual X server, with the module and
// the simulator's card in the suite's pcscd: the token tree and certificate table, live
// insertion and removal, certificate details, the normal and the forced PIN change with
// their result texts, the label change, the launch without a module, and a desktop user
// who is not root. Every scenario runs the application in a process of its own and
// saves screenshots to <build>/screenshots/manager/.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ManagedDisplay.h"
#include "ManagerTestCard.h"
#include "QMAppDelegate.h"
#include "QMApplication.h"
#include "QMChangePasswordController.h"
#include "QMNeedClickButtonWindowController.h"
#include "XDoTool.h"
#include "Utilities/PKCS11/QMMgrCPKCS11.h"
#include "platform/Settings.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

using talmor::test::ChildProcess;
using talmor::test::Eventually;
using talmor::test::kPatienceMs;
using talmor::test::manager::kFactoryPin;
using talmor::test::manager::kUserPin;
using talmor::test::manager::ManagerCard;
using talmor::test::manager::ManagerCardTest;
using talmor::test::manager::RunProgram;
using talmor::test::XDoTool;

namespace {

const std::string kShots = std::string(TALMOR_TEST_BINARY_DIR) + "/screenshots/manager/";
const std::string kSettings = std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf";

bool Until(const std::function<bool()>& done) { return QTest::qWaitFor(done, kPatienceMs); }

// A screenshot and the part of the screen it shows.
struct Capture {
  QImage image;
  QRect area;
};

// The screen around every window of this process; without windows of its own, the
// corner where another program's windows open.
Capture Grab() {
  QRect region;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    w->repaint();
    region |= w->frameGeometry();
  }
  QApplication::processEvents();
  QGuiApplication::sync();
  QScreen* screen = QGuiApplication::primaryScreen();
  region = region.isEmpty() ? QRect(0, 0, 840, 480) : region.adjusted(-12, -12, 12, 12);
  region &= screen->geometry();
  return {screen->grabWindow(0, region.x(), region.y(), region.width(), region.height()).toImage(), region};
}

// One colour from corner to corner: nothing drawn there.
bool Uniform(const QImage& image) {
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      if (image.pixel(x, y) != image.pixel(0, 0)) return false;
    }
  }
  return true;
}

void Save(const QImage& image, const std::string& name) {
  std::filesystem::create_directories(kShots);
  EXPECT_TRUE(image.save(QString::fromStdString(kShots + name))) << name;
}

// The widgets a user reads or works with: buttons, fields, lists and labels with text.
bool UserFacing(const QWidget* w) {
  // A table's corner button shows only with both headers; the table has one.
  if (std::strcmp(w->metaObject()->className(), "QTableCornerButton") == 0) return false;
  if (const auto* label = qobject_cast<const QLabel*>(w)) return !label->text().isEmpty();
  return qobject_cast<const QAbstractButton*>(w) != nullptr || qobject_cast<const QLineEdit*>(w) != nullptr ||
         qobject_cast<const QAbstractItemView*>(w) != nullptr;
}

// A window of this process that stands over top: its sheet, or its sheet's alert.
bool Over(const QWidget* window, const QWidget* top) {
  for (const QWidget* p = window->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (p == top) return true;
  }
  return false;
}

QRect OnScreen(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// What a screenshot must show: something drawn, and every user-facing widget of every
// window inside that window's bounds and drawn there (a widget under a sheet or alert
// of its window is hidden by it and only checked for its place).
void ExpectShows(const Capture& shot, const std::string& name) {
  ASSERT_FALSE(shot.image.isNull()) << name;
  EXPECT_FALSE(Uniform(shot.image)) << name << " is blank";
  const QWidgetList windows = QApplication::topLevelWidgets();
  for (QWidget* top : windows) {
    if (!top->isVisible()) continue;
    const QRect bounds = OnScreen(top);
    for (QWidget* w : top->findChildren<QWidget*>()) {
      // A sheet's or alert's widgets are checked with their own window.
      if (w->window() != top || !w->isVisible() || !UserFacing(w)) continue;
      const QRect rect = OnScreen(w);
      const std::string what = name + ": " + w->metaObject()->className() + " '" + w->objectName().toStdString() +
                               "' of '" + top->objectName().toStdString() + "'";
      EXPECT_TRUE(bounds.contains(rect)) << what << " lies outside its window";
      if (const auto* label = qobject_cast<const QLabel*>(w)) {
        const bool whole = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                             : label->width() >= label->minimumSizeHint().width();
        EXPECT_TRUE(whole) << what << " is cut: " << label->text().toStdString();
      }
      const bool covered = std::any_of(windows.begin(), windows.end(), [&](QWidget* other) {
        return other->isVisible() && Over(other, top) && other->frameGeometry().intersects(rect);
      });
      if (covered) continue;
      const QRect inShot = rect.translated(-shot.area.topLeft()) & shot.image.rect();
      EXPECT_FALSE(inShot.isEmpty() || Uniform(shot.image.copy(inShot))) << what << " is not drawn";
    }
  }
}

// Saves the screen around this process's windows after checking what it shows.
void Shot(const std::string& name) {
  const Capture shot = Grab();
  ExpectShows(shot, name);
  Save(shot.image, name);
}

// The screen's pixels in that area, read from the X server over a connection of this
// caller's own: usable on any thread, also while the application's thread waits.
QImage GrabScreenArea(const QRect& area) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) {
    xcb_disconnect(x);
    return {};
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const QRect clipped = area & QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      x,
      xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(clipped.x()),
                    static_cast<int16_t>(clipped.y()), static_cast<uint16_t>(clipped.width()),
                    static_cast<uint16_t>(clipped.height()), ~0u),
      nullptr);
  QImage image;
  // The suite's server has depth 24 in 32-bit pixels, which is Qt's RGB32.
  if (reply != nullptr && reply->depth == 24 &&
      xcb_get_image_data_length(reply) == clipped.width() * clipped.height() * 4) {
    image = QImage(xcb_get_image_data(reply), clipped.width(), clipped.height(), QImage::Format_RGB32).copy();
  }
  std::free(reply);
  xcb_disconnect(x);
  return image;
}

// The application as main() runs it, on the built module, driven from here.
class App {
 public:
  explicit App(QMAppDelegate& delegate) : d(delegate) {}

  QMainWindow* Window() const { return d.window(); }
  template <typename T>
  T* Find(const char* name) const {
    return Window()->findChild<T*>(name);
  }
  QTreeWidget* Tree() const { return Find<QTreeWidget>("outlineView"); }
  QTableWidget* Table() const { return Find<QTableWidget>("tokenView"); }
  QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }

  // The tree as text: "token[child,child]" for every token node.
  std::string TreeText() const {
    std::string text;
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* token = Tree()->topLevelItem(i);
      text += (i > 0 ? ";" : "") + token->text(0).toStdString() + "[";
      for (int c = 0; c < token->childCount(); ++c) text += (c > 0 ? "," : "") + token->child(c)->text(0).toStdString();
      text += "]";
    }
    return text;
  }
  std::string Cell(int row, int column) const {
    const QTableWidgetItem* item = Table()->item(row, column);
    return item != nullptr ? item->text().toStdString() : "";
  }

  void Click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void Select(QTreeWidgetItem* item) {
    ASSERT_NE(item, nullptr);
    Tree()->scrollToItem(item);
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, Tree()->visualItemRect(item).center());
    ASSERT_EQ(Tree()->currentItem(), item);
  }
  void SelectRow(int row) {
    const QTableWidgetItem* item = Table()->item(row, 1);
    ASSERT_NE(item, nullptr) << row;
    QTest::mouseClick(Table()->viewport(), Qt::LeftButton, {}, Table()->visualItemRect(item).center());
    ASSERT_EQ(Table()->currentRow(), row);
  }
  void SelectToken() {
    ASSERT_TRUE(Until([&] { return Tree()->topLevelItemCount() > 0; }));
    Select(Tree()->topLevelItem(0));
  }

  // The first token selected, the button pressed, and its sheet once it shows.
  QDialog* OpenFor(const char* button, const char* sheet) {
    SelectToken();
    Click(Button(button));
    return Sheet(sheet);
  }

  // The visible sheet of that name, once it shows.
  QDialog* Sheet(const char* name) {
    QDialog* found = nullptr;
    Until([&] {
      for (QDialog* dialog : Window()->findChildren<QDialog*>(name)) {
        if (dialog->isVisible()) found = dialog;
      }
      return found != nullptr && QTest::qWaitForWindowExposed(found);
    });
    return found;
  }
  bool SheetShown(const char* name) const {
    for (QDialog* dialog : Window()->findChildren<QDialog*>(name)) {
      if (dialog->isVisible()) return true;
    }
    return false;
  }
  QMessageBox* Alert() {
    QMessageBox* found = nullptr;
    Until([&] {
      for (QMessageBox* box : Window()->findChildren<QMessageBox*>("resultAlert")) {
        if (box->isVisible()) found = box;
      }
      return found != nullptr && QTest::qWaitForWindowExposed(found);
    });
    return found;
  }
  void Dismiss(QMessageBox* alert) { Click(alert->buttons().value(0)); }

  void Type(QDialog* sheet, const char* field, const QString& text) {
    auto* edit = sheet->findChild<QLineEdit*>(field);
    ASSERT_NE(edit, nullptr) << field;
    QTest::keyClicks(edit, text);
  }
  // Text that no key of the keyboard gives, committed by an input method one character
  // after the other, as a user of a Chinese input method types it.
  void Compose(QDialog* sheet, const char* field, const QString& text) {
    auto* edit = sheet->findChild<QLineEdit*>(field);
    ASSERT_NE(edit, nullptr) << field;
    for (const QChar c : text) {
      QInputMethodEvent commit;
      commit.setCommitString(c);
      QApplication::sendEvent(edit, &commit);
    }
  }
  // Select all and delete: the field is emptied in one edit.
  void Clear(QDialog* sheet, const char* field) {
    auto* edit = sheet->findChild<QLineEdit*>(field);
    ASSERT_NE(edit, nullptr) << field;
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
  }
  std::string Text(QDialog* sheet, const char* field) const {
    auto* edit = sheet->findChild<QLineEdit*>(field);
    return edit != nullptr ? edit->text().toStdString() : "<no field>";
  }

  // The first token's slot, and the module's table as the application loaded it.
  CK_SLOT_ID Slot() const { return d.tokens().empty() ? 0 : d.tokens().begin()->first; }
  CK_FUNCTION_LIST* Module() const { return QMMgrCPKCS11::getQMMgrCPKCS11Inst()->GetP11Func(); }

  // Fills a PIN sheet (oldPin null: the forced one), presses OK and returns the result
  // alert's text once the alert is dismissed and the sheet has gone; shot names a
  // screenshot taken while the alert shows.
  std::string Submit(QDialog* sheet, const char* oldPin, const char* newPin, const char* again,
                     const std::string& shot = "") {
    if (sheet == nullptr) return "<no sheet>";
    if (oldPin != nullptr) Type(sheet, "oldPassword", oldPin);
    Type(sheet, "newPassword", newPin);
    Type(sheet, "reNewPassword", again);
    Click(sheet->findChild<QPushButton*>("okButton"));
    QMessageBox* alert = Alert();
    if (alert == nullptr) return "<no alert>";
    const std::string text = alert->text().toStdString();
    lastAlertInformation = alert->informativeText().toStdString();
    if (!shot.empty()) Shot(shot);
    Dismiss(alert);
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); })) << "every result alert ends the sheet";
    EXPECT_EQ(Window()->windowTitle().toStdString(), "TALMORTools");
    return text;
  }

  // The user at the keyboard and the mouse of the X server, through xdotool: what the
  // window manager and the X server make of the input is what the windows get.
  void XType(const std::string& text) {
    ASSERT_TRUE(XDoTool::Type(text));
    Settle();
  }
  void XKey(const std::string& keys) {
    ASSERT_TRUE(XDoTool::Key(keys));
    Settle();
  }
  void XClick(QWidget* w) {
    ASSERT_NE(w, nullptr);
    const QPoint at = w->mapToGlobal(w->rect().center());
    ASSERT_TRUE(XDoTool::Run({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"}));
    Settle();
  }
  // The window has the keyboard: the window manager gave it the focus.
  bool Active(QWidget* window) {
    return Until([&] { return QApplication::activeWindow() == window; });
  }
  // Every input xdotool made has reached this program and been handled: the X server
  // took it before xdotool ended, and a round trip brings all it sent on.
  static void Settle() {
    QGuiApplication::sync();
    QApplication::processEvents();
    QApplication::processEvents();
  }

  QMAppDelegate& d;
  std::string lastAlertInformation;  // of the last alert Submit dismissed
};

// The child has ended (it stays to be collected by its ChildProcess).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The child's exit status; a child that does not end is a failure, with the stacks of
// its threads in <shots>/<name>.hung.txt, and is killed.
int Finish(ChildProcess& child, const std::string& name) {
  if (!Eventually([&] { return Ended(child.Pid()); }, 4 * talmor::test::kPatienceMs)) {
    RunProgram({"gdb", "-batch", "-p", std::to_string(child.Pid()), "-ex", "thread apply all bt"},
               kShots + name + ".hung.txt");
    ADD_FAILURE() << name << " did not end; its threads are in " << kShots << name << ".hung.txt";
    child.Kill();
  }
  return child.Wait();
}

// Runs scenario in a process of its own with the application's window; the process's
// own test failures make its exit status. Managed: on the X server that openbox manages,
// as on a user's desktop.
int RunApp(const std::function<void(App&)>& scenario, bool managed = false) {
  ChildProcess child([&] {
    std::unique_ptr<talmor::test::ManagedDisplay> desktop;
    if (managed) {
      desktop = std::make_unique<talmor::test::ManagedDisplay>();
      if (!desktop->available()) return 5;
    }
    int argc = 1;
    char name[] = "TALMORTools";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QMMgrCPKCS11::setModulePath(TALMOR_TEST_MODULE_PATH);
    {
      QMAppDelegate delegate;
      if (!delegate.applicationDidFinishLaunching()) return 3;
      delegate.window()->move(40, 40);
      delegate.window()->show();
      if (!QTest::qWaitForWindowExposed(delegate.window())) return 4;
      App app(delegate);
      scenario(app);
      delegate.closeWindow();
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  return Finish(child, "application");
}

// The windows on the screen whose title matches the pattern (xdotool's search).
std::vector<uint32_t> WindowsNamed(const std::string& pattern) {
  char out[] = "/tmp/talmor-manager-windows-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return {};
  close(fd);
  RunProgram({"xdotool", "search", "--onlyvisible", "--name", pattern}, out);
  std::ifstream in(out);
  std::vector<uint32_t> ids;
  for (unsigned long id = 0; in >> id;) ids.push_back(static_cast<uint32_t>(id));
  unlink(out);
  return ids;
}

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW.
void AskToClose(uint32_t window) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  auto atom = [x](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(x);
  xcb_disconnect(x);
}

// A settings file like the test build's, with another [manager] section.
std::string OtherSettings(const std::string& path, const std::string& managerLines) {
  std::ifstream in(kSettings);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = text.substr(0, text.find("[manager]"));
  std::ofstream(path) << text << "[manager]\n" << managerLines;
  return path;
}

// Wrong PINs through the module, as another application would try them.
void WrongLogins(App& app, int count) {
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(app.Module()->C_OpenSession(app.Slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_UTF8CHAR wrong[] = "00000000";
  for (int i = 0; i < count; ++i) EXPECT_EQ(app.Module()->C_Login(session, CKU_USER, wrong, 8), CKR_PIN_INCORRECT);
  app.Module()->C_CloseSession(session);
}

// The tree of two tokens (App::TreeText), in either order: the slots are numbered as the
// readers come.
bool ListsBoth(const std::string& tree, const std::string& first, const std::string& second) {
  return tree == first + ";" + second || tree == second + ";" + first;
}

// A PIN sheet for a locked token: it names the token, says the PIN is locked and what to
// do, and takes no PIN.
void ExpectLockedSheet(QDialog* sheet, const std::string& token) {
  EXPECT_EQ(sheet->findChild<QLabel*>("tokenNameText")->text().toStdString(), "USB Key: " + token);
  const std::string said = sheet->findChild<QLabel*>("descriptionText")->text().toStdString();
  EXPECT_EQ(said.rfind("USB Key password locked.\n", 0), 0u) << said;
  EXPECT_NE(said.find("take it to your bank"), std::string::npos) << said;
  for (QLineEdit* field : sheet->findChildren<QLineEdit*>()) {
    EXPECT_FALSE(field->isEnabled()) << field->objectName().toStdString();
    EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
  }
  EXPECT_FALSE(sheet->findChild<QPushButton*>("okButton")->isEnabled());
}

class ManagerWindows : public ManagerCardTest {
 protected:
  // The card out of the reader and back: the window follows both events.
  bool Reinsert(App& app) {
    const bool out = card_->Pull() && Until([&] { return app.Tree()->topLevelItemCount() == 0; });
    const bool in = out && card_->PutBack() && Until([&] { return app.Tree()->topLevelItemCount() == 1; });
    EXPECT_TRUE(in) << (out ? "the insertion did not show" : "the removal did not show");
    return in;
  }

  // The token arrives again, which opens the forced sheet: the text of its result for
  // a new PIN.
  std::string ForcedChangeOnArrival(App& app, const std::string& shot = "") {
    if (!Reinsert(app)) return "<no arrival>";
    return app.Submit(app.Sheet("forceChangePassword"), nullptr, "abc123", "abc123", shot);
  }
};

TEST_F(ManagerWindows, TokensCertificatesAndTheirDetails) {
  ASSERT_FALSE(card_->AddCertificate("/C=CN/O=Talmor Bank/CN=Alice Sign", "01", true, false).empty()) << card_->Log();
  ASSERT_FALSE(card_->AddCertificate("/C=CN/CN=Alice Exchange/O=Talmor Bank", "02", true, true).empty())
      << card_->Log();
  const int status = RunApp([&](App& app) {
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 2; }));
    EXPECT_EQ(app.TreeText(), "talmor test[Alice Sign-sig,Talmor Bank-exh]");
    EXPECT_EQ(app.Cell(0, 0), "talmor test");
    EXPECT_EQ(app.Cell(0, 1).rfind("Alice Sign[", 0), 0u) << app.Cell(0, 1);
    EXPECT_EQ(app.Cell(1, 1).rfind("Talmor Bank[", 0), 0u) << app.Cell(1, 1);
    EXPECT_TRUE(app.Button("showCertButton")->isEnabled());
    Shot("tokens_and_certificates.png");

    // A token node names no certificate: ShowCert does nothing for it, and no row of the
    // table stays chosen.
    app.SelectRow(1);
    app.SelectToken();
    EXPECT_EQ(app.Table()->currentRow(), -1);
    EXPECT_TRUE(app.Table()->selectedItems().isEmpty());
    app.Click(app.Button("showCertButton"));
    EXPECT_FALSE(app.SheetShown("certSheet"));

    app.Select(app.Tree()->topLevelItem(0)->child(0));
    app.Click(app.Button("showCertButton"));
    QDialog* sheet = app.Sheet("certSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel*>("subjectName")->text().toStdString(), "Alice Sign");
    EXPECT_EQ(sheet->findChild<QLabel*>("issuerName")->text().toStdString(), "Alice Sign");
    const std::string validity = sheet->findChild<QLabel*>("usefulLife")->text().toStdString();
    EXPECT_NE(validity.find(" to "), std::string::npos) << validity;
    EXPECT_EQ(app.Window()->windowTitle().toStdString(), "TALMORTools - Certificate");
    Shot("certificate_details.png");
    app.Click(sheet->findChild<QPushButton*>("closeButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(app.Window()->windowTitle().toStdString(), "TALMORTools");

    // The sheet semaphore was given back: the next certificate shows.
    app.Select(app.Tree()->topLevelItem(0)->child(1));
    app.Click(app.Button("showCertButton"));
    sheet = app.Sheet("certSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel*>("subjectName")->text().toStdString(), "Talmor Bank");
    app.Click(sheet->findChild<QPushButton*>("closeButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));

    // A row chosen in the table is the certificate the button shows, whichever node the
    // tree had selected; a node chosen in the tree selects its row.
    const struct {
      int row;
      const char* subject;
      int selectedBefore;  // the tree's child selected before the row is clicked
    } rows[] = {{0, "Alice Sign", 1}, {1, "Talmor Bank", 0}, {1, "Talmor Bank", 1}, {0, "Alice Sign", 0}};
    for (const auto& r : rows) {
      app.Select(app.Tree()->topLevelItem(0)->child(r.selectedBefore));
      EXPECT_EQ(app.Table()->currentRow(), r.selectedBefore) << "the tree's node selects its row";
      app.SelectRow(r.row);
      EXPECT_EQ(app.Tree()->currentItem(), app.Tree()->topLevelItem(0)->child(r.row));
      if (r.row == 1) Shot("certificate_row_selected.png");
      app.Click(app.Button("showCertButton"));
      sheet = app.Sheet("certSheet");
      ASSERT_NE(sheet, nullptr) << "row " << r.row;
      EXPECT_EQ(sheet->findChild<QLabel*>("subjectName")->text().toStdString(), r.subject) << "row " << r.row;
      app.Click(sheet->findChild<QPushButton*>("closeButton"));
      EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
    }
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, LiveInsertionAndRemoval) {
  ASSERT_FALSE(card_->AddCertificate("/CN=Bob", "01", true, true).empty()) << card_->Log();
  ASSERT_TRUE(card_->Pull());
  const int status = RunApp([&](App& app) {
    // Launched without a token: empty views, buttons disabled.
    EXPECT_EQ(app.Tree()->topLevelItemCount(), 0);
    EXPECT_EQ(app.Table()->rowCount(), 0);
    EXPECT_FALSE(app.Button("refreshButton")->isEnabled());
    EXPECT_FALSE(app.Button("changePasswordButton")->isEnabled());
    Shot("launched_without_token.png");

    ASSERT_TRUE(card_->PutBack());
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 1; }));
    EXPECT_EQ(app.TreeText(), "talmor test[Bob-exh]");
    EXPECT_TRUE(app.Button("changePasswordButton")->isEnabled());
    Shot("token_inserted.png");

    // Pulled out while its label sheet is open: the sheet closes with the rows.
    QDialog* sheet = app.OpenFor("changeTokenNameButton", "changeTokenName");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(card_->Pull());
    ASSERT_TRUE(Until([&] { return app.Tree()->topLevelItemCount() == 0; }));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(app.Table()->rowCount(), 0);
    EXPECT_FALSE(app.Button("showCertButton")->isEnabled());
    Shot("token_removed.png");

    // Back again; the closed sheet gave its place back to the next one.
    ASSERT_TRUE(card_->PutBack());
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 1; }));
    sheet = app.OpenFor("changePasswordButton", "changePassword");
    ASSERT_NE(sheet, nullptr);
    app.Click(sheet->findChild<QPushButton*>("cancelButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, TwoTokensSideBySide) {
  ASSERT_FALSE(card_->AddCertificate("/CN=First", "01", true, false).empty()) << card_->Log();
  ASSERT_TRUE(card_->Pull());
  ManagerCard second(1);
  ASSERT_TRUE(second.Ready()) << "no card in the second reader";
  ASSERT_TRUE(second.Format("second token")) << second.Log();
  ASSERT_FALSE(second.AddCertificate("/CN=Second", "07", true, true).empty()) << second.Log();
  ASSERT_TRUE(card_->PutBack());
  const int status = RunApp([&](App& app) {
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 2; }));
    const std::string both = app.TreeText();
    EXPECT_TRUE(ListsBoth(both, "talmor test[First-sig]", "second token[Second-exh]")) << both;
    ASSERT_EQ(app.d.tokens().size(), 2u);
    Shot("two_tokens.png");

    // Every sheet and its alert name the token they act on.
    for (int i = 0; i < 2; ++i) {
      QTreeWidgetItem* token = app.Tree()->topLevelItem(i);
      const std::string line = "USB Key: " + token->text(0).toStdString();
      app.Select(token);
      app.Click(app.Button("changePasswordButton"));
      QDialog* sheet = app.Sheet("changePassword");
      ASSERT_NE(sheet, nullptr);
      EXPECT_EQ(sheet->findChild<QLabel*>("tokenNameText")->text().toStdString(), line);
      EXPECT_EQ(app.Submit(sheet, kUserPin, "abc123", "abc124", i == 1 ? "two_tokens_alert.png" : ""),
                "Please ensure the new USB Key password is consistent!");
      EXPECT_EQ(app.lastAlertInformation, line);
      app.Select(token->child(0));
      app.Click(app.Button("showCertButton"));
      sheet = app.Sheet("certSheet");
      ASSERT_NE(sheet, nullptr);
      EXPECT_EQ(sheet->findChild<QLabel*>("tokenNameText")->text().toStdString(), line);
      if (i == 1) Shot("two_tokens_certificate.png");
      app.Click(sheet->findChild<QPushButton*>("closeButton"));
      EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
    }

    // The second token goes: only its node and row go with it.
    ASSERT_TRUE(second.Pull());
    ASSERT_TRUE(Until([&] { return app.Tree()->topLevelItemCount() == 1; }));
    EXPECT_EQ(app.TreeText(), "talmor test[First-sig]");
    EXPECT_EQ(app.Table()->rowCount(), 1);
    EXPECT_EQ(app.Cell(0, 0), "talmor test");
    EXPECT_TRUE(app.Button("showCertButton")->isEnabled());
    ASSERT_TRUE(second.PutBack());
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 2; }));
    EXPECT_EQ(app.TreeText(), both);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, TheNormalPinChangeAndItsResults) {
  const int status = RunApp([&](App& app) {
    // Without certificates the token has one row of its own.
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 1; }));
    EXPECT_EQ(app.TreeText(), "talmor test[]");
    EXPECT_EQ(app.Cell(0, 1), "<NULL>");
    auto open = [&] { return app.OpenFor("changePasswordButton", "changePassword"); };

    // The fields take letters and digits only, twelve at the most; OK follows the
    // three fields as they stand.
    QDialog* sheet = open();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(app.Window()->windowTitle().toStdString(), "Change USB Key Password");
    auto* ok = sheet->findChild<QPushButton*>("okButton");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_EQ(sheet->findChild<QLabel*>("tokenNameText")->text().toStdString(), "USB Key: talmor test");
    EXPECT_EQ(sheet->findChild<QLabel*>("descriptionText")->text().toStdString(),
              "The password has 6 to 12 letters and digits.");
    // A refused character is said under the field it was typed into, until the next edit.
    auto* oldRefusal = sheet->findChild<QLabel*>("oldPasswordRefusal");
    auto* newRefusal = sheet->findChild<QLabel*>("newPasswordRefusal");
    app.Type(sheet, "oldPassword", "1234 ");
    EXPECT_EQ(app.Text(sheet, "oldPassword"), "1234");
    EXPECT_EQ(oldRefusal->text().toStdString(), "不是数字和字母");
    EXPECT_TRUE(oldRefusal->isVisible());
    EXPECT_FALSE(newRefusal->isVisible());
    Shot("pin_sheet_refused_character.png");
    app.Type(sheet, "oldPassword", "56789012");
    EXPECT_FALSE(oldRefusal->isVisible());
    app.Type(sheet, "oldPassword", "5");
    EXPECT_EQ(app.Text(sheet, "oldPassword"), "123456789012");
    EXPECT_EQ(oldRefusal->text().toStdString(), "A password has at most 12 letters and digits.")
        << "a thirteenth character is not dropped without a word";
    Shot("pin_sheet_thirteenth_character.png");
    // Two Chinese characters from an input method (six bytes) are no PIN: refused.
    app.Compose(sheet, "newPassword", QString::fromUtf8("密码"));
    EXPECT_EQ(app.Text(sheet, "newPassword"), "");
    EXPECT_EQ(newRefusal->text().toStdString(), "不是数字和字母");
    app.Type(sheet, "newPassword", "abc123");
    app.Type(sheet, "reNewPassword", "abc12");
    EXPECT_FALSE(ok->isEnabled());
    app.Type(sheet, "reNewPassword", "3");
    EXPECT_TRUE(ok->isEnabled());
    app.Clear(sheet, "oldPassword");
    EXPECT_FALSE(ok->isEnabled()) << "the normal sheet needs the old PIN";
    app.Type(sheet, "oldPassword", "123456");
    EXPECT_TRUE(ok->isEnabled());
    app.Click(sheet->findChild<QPushButton*>("cancelButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(app.Window()->windowTitle().toStdString(), "TALMORTools");

    EXPECT_EQ(app.Submit(open(), kUserPin, "abc123", "abc124", "pin_inconsistent.png"),
              "Please ensure the new USB Key password is consistent!");
    EXPECT_EQ(app.Submit(open(), "00000000", "abc123", "abc123", "pin_wrong_old.png"),
              "USB Key password is wrong, you can try 5 times.");
    // The module refuses the change for a reason of its own (the session is gone).
    sheet = open();
    ASSERT_EQ(app.Module()->C_CloseAllSessions(app.Slot()), CKR_OK);
    EXPECT_EQ(app.Submit(sheet, kUserPin, "abc123", "abc123", "pin_refused.png"), "Change USB Key password failed!");
    // Refresh builds the token anew, with a new session.
    app.Click(app.Button("refreshButton"));
    EXPECT_EQ(app.Submit(open(), kUserPin, "abc123", "abc123", "pin_changed.png"),
              "Change USB Key password successfully!");

    // Wrong old PINs until the PIN locks.
    for (int left = 5; left > 1; --left) {
      EXPECT_EQ(app.Submit(open(), "00000000", "abc456", "abc456"),
                "USB Key password is wrong, you can try " + std::to_string(left) + " times.");
    }
    EXPECT_EQ(app.Submit(open(), "00000000", "abc456", "abc456", "pin_last_chance.png"),
              "Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still "
              "incorrect, the token will be blocked.");
    EXPECT_EQ(app.Submit(open(), "00000000", "abc456", "abc456"), "Wrong Old PIN");
    // Locked now: the list marks the token, and the sheet says it before anything is typed.
    EXPECT_FALSE(app.Tree()->topLevelItem(0)->icon(0).isNull());
    sheet = open();
    ASSERT_NE(sheet, nullptr);
    ExpectLockedSheet(sheet, "talmor test");
    Shot("pin_locked.png");
    app.Click(sheet->findChild<QPushButton*>("cancelButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, TheForcedPinChangeAndItsResults) {
  ASSERT_TRUE(card_->InitUserPin(kFactoryPin)) << card_->Log();
  const std::string noDefault = OtherSettings(card_->Work() + "/none.conf", "# no factory_default_pin\n");
  const std::string otherDefault = OtherSettings(card_->Work() + "/other.conf", "factory_default_pin = 111111\n");
  const int status = RunApp([&](App& app) {
    // The sheet opens by itself as the token arrives; it has no old-PIN field.
    QDialog* sheet = app.Sheet("forceChangePassword");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLineEdit*>("oldPassword"), nullptr);
    Shot("forced_pin_sheet.png");
    EXPECT_EQ(app.Submit(sheet, nullptr, "abc123", "abc124"), "Please ensure the new USB Key password is consistent!");
    // A refresh does not ask again.
    app.Click(app.Button("refreshButton"));
    QApplication::processEvents();
    EXPECT_FALSE(app.SheetShown("forceChangePassword"));

    // Without the factory-default setting there is no old PIN to send.
    Settings::UseFile(noDefault);
    EXPECT_EQ(ForcedChangeOnArrival(app), "Input password has something error!");
    Settings::UseFile(kSettings);

    Reinsert(app);
    sheet = app.Sheet("forceChangePassword");
    ASSERT_EQ(app.Module()->C_CloseAllSessions(app.Slot()), CKR_OK);
    EXPECT_EQ(app.Submit(sheet, nullptr, "abc123", "abc123"), "Change USB Key password failed!");

    EXPECT_EQ(ForcedChangeOnArrival(app, "forced_pin_changed.png"), "Change USB Key password successfully!");
    // Changed: the next arrival asks nothing.
    Reinsert(app);
    EXPECT_FALSE(app.SheetShown("forceChangePassword"));

    // The SO sets the factory PIN again, but this installation expects another one.
    ASSERT_TRUE(card_->InitUserPin(kFactoryPin)) << card_->Log();
    Settings::UseFile(otherDefault);
    EXPECT_EQ(ForcedChangeOnArrival(app, "forced_pin_wrong.png"), "USB Key password is wrong, you can try 5 times.");
    WrongLogins(app, 3);
    EXPECT_EQ(ForcedChangeOnArrival(app),
              "Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still "
              "incorrect, the token will be blocked.");
    EXPECT_EQ(ForcedChangeOnArrival(app), "Wrong Old PIN");
    Settings::UseFile(kSettings);
    // Locked: the arrival says so at once instead of asking for a PIN it cannot change.
    ASSERT_TRUE(Reinsert(app));
    QMessageBox* locked = nullptr;
    ASSERT_TRUE(Until([&] { return (locked = app.d.keyLockedAlert(app.Slot())) != nullptr && locked->isVisible(); }));
    EXPECT_FALSE(app.SheetShown("forceChangePassword"));
    Shot("forced_pin_locked.png");
    app.Dismiss(locked);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, TheLabelChangeRefreshesTheList) {
  const int status = RunApp([&](App& app) {
    auto open = [&] { return app.OpenFor("changeTokenNameButton", "changeTokenName"); };
    QDialog* sheet = open();
    ASSERT_NE(sheet, nullptr);
    auto* ok = sheet->findChild<QPushButton*>("okButton");
    app.Type(sheet, "newTokenName", "abc");
    EXPECT_FALSE(ok->isEnabled());
    app.Type(sheet, "newTokenName", "d");
    EXPECT_TRUE(ok->isEnabled());
    QTest::keyClick(sheet->findChild<QLineEdit*>("newTokenName"), Qt::Key_Backspace);
    EXPECT_FALSE(ok->isEnabled());
    app.Type(sheet, "newTokenName", QString(40, 'x'));
    EXPECT_EQ(app.Text(sheet, "newTokenName").size(), 32u) << "a 33rd character is refused";
    EXPECT_TRUE(ok->isEnabled());
    app.Clear(sheet, "newTokenName");
    EXPECT_FALSE(ok->isEnabled()) << "an emptied label cannot be confirmed";

    // Sixteen Chinese characters can be typed, but take 48 of the token's 32 bytes: the
    // sheet says so and OK stays disabled; ten and two digits fit.
    auto* tooLong = sheet->findChild<QLabel*>("tooLongText");
    ASSERT_NE(tooLong, nullptr);
    app.Compose(sheet, "newTokenName", QString::fromUtf8("中国工商银行北京市分行朝阳区支行"));
    EXPECT_EQ(app.Text(sheet, "newTokenName"), "中国工商银行北京市分行朝阳区支行");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_NE(tooLong->text().toStdString().find("takes 48 bytes"), std::string::npos) << tooLong->text().toStdString();
    Shot("label_too_long.png");
    app.Clear(sheet, "newTokenName");
    app.Compose(sheet, "newTokenName", QString::fromUtf8("北京朝阳支行工商银行01"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_EQ(tooLong->text().toStdString(), "");
    app.Clear(sheet, "newTokenName");

    // Cancel: the sheet closes and the list is not read again.
    // The token as the list holds it now; a refresh builds a new one and lets this go.
    const std::weak_ptr<QMToken> before = app.d.tokens().begin()->second;
    app.Click(sheet->findChild<QPushButton*>("cancelButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(app.d.tokens().begin()->second, before.lock());

    // The module takes a new label only from a user logged in on the slot: the user is,
    // through a session of this process's module (the window's own stays open).
    CK_FUNCTION_LIST* module = QMMgrCPKCS11::getQMMgrCPKCS11Inst()->GetP11Func();
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(module->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE login = 0;
    ASSERT_EQ(module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &login), CKR_OK);
    ASSERT_EQ(module->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                              std::strlen(kUserPin)),
              CKR_OK);
    module->C_CloseSession(login);

    sheet = open();
    ASSERT_NE(sheet, nullptr);
    app.Type(sheet, "newTokenName", "Alice  key 2");
    app.Click(sheet->findChild<QPushButton*>("okButton"));
    QMessageBox* alert = app.Alert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), "Change USB Key Name Successfully!");
    Shot("label_changed.png");
    app.Dismiss(alert);
    ASSERT_TRUE(Until([&] { return app.TreeText() != "talmor test[]"; }));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(app.TreeText(), "Alice  key 2[]");
    EXPECT_EQ(app.Cell(0, 0), "Alice  key 2");
    EXPECT_TRUE(before.expired()) << "refreshed";
    Shot("label_refreshed.png");
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, ALockByAnotherApplicationShowsAtOnce) {
  const int status = RunApp(
      [&](App& app) {
        ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 1; }));
        const CK_SLOT_ID slot = app.Slot();
        EXPECT_TRUE(app.Tree()->topLevelItem(0)->icon(0).isNull());

        // Six wrong PINs in another application: the window says at once, with no click,
        // that the token is locked, which token, and what to do.
        card_->WrongLogins(6);
        QMessageBox* locked = nullptr;
        ASSERT_TRUE(Until([&] { return (locked = app.d.keyLockedAlert(slot)) != nullptr && locked->isVisible(); }))
            << card_->Log();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(locked));
        EXPECT_EQ(locked->text().toStdString(), "The USB Key is locked.");
        const std::string said = locked->informativeText().toStdString();
        EXPECT_EQ(said.rfind("USB Key: talmor test\n", 0), 0u) << said;
        EXPECT_NE(said.find("take it to your bank"), std::string::npos) << said;
        EXPECT_FALSE(app.Tree()->topLevelItem(0)->icon(0).isNull()) << "the list marks the token";
        EXPECT_EQ(app.Tree()->topLevelItem(0)->toolTip(0).toStdString(), "The USB Key is locked.");
        EXPECT_FALSE(app.Table()->item(0, 0)->icon().isNull());
        Shot("key_locked_by_another_application.png");
        // The alert has the keyboard; Return dismisses it.
        ASSERT_TRUE(app.Active(locked));
        app.XKey("Return");
        ASSERT_TRUE(Until([&] { return app.d.keyLockedAlert(slot) == nullptr; }));

        // The PIN sheet says it before anything is typed, and takes nothing typed.
        QDialog* sheet = app.OpenFor("changePasswordButton", "changePassword");
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(app.Active(sheet));
        ExpectLockedSheet(sheet, "talmor test");
        Shot("pin_sheet_locked_by_another_application.png");
        app.XType("12345678");
        app.XKey("Return");
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_TRUE(app.Window()->findChildren<QMessageBox*>("resultAlert").isEmpty()) << "nothing was tried";
        ExpectLockedSheet(sheet, "talmor test");
        app.XKey("Escape");
        EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
      },
      true);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(card_->LoginElsewhere(kUserPin)) << "the token is locked";
}

TEST_F(ManagerWindows, ReturnInAReopenedSheetChangesThePin) {
  const int status = RunApp(
      [&](App& app) {
        ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 1; }));
        auto open = [&] {
          QDialog* sheet = app.OpenFor("changePasswordButton", "changePassword");
          EXPECT_NE(sheet, nullptr);
          EXPECT_TRUE(sheet != nullptr && app.Active(sheet)) << "the sheet has the keyboard";
          return sheet;
        };
        // Typed at the keyboard, field after field, and confirmed with Return.
        auto fill = [&](const std::string& oldPin, const std::string& newPin, const std::string& again) {
          app.XType(oldPin);
          app.XKey("Tab");
          app.XType(newPin);
          app.XKey("Tab");
          app.XType(again);
        };
        // The result alert has the keyboard too: Return dismisses it and the sheet ends.
        auto result = [&](QDialog* sheet) {
          QMessageBox* alert = app.Alert();
          if (alert == nullptr) return std::string("<no alert>");
          const std::string text = alert->text().toStdString();
          EXPECT_EQ(alert->informativeText().toStdString(), "USB Key: talmor test");
          EXPECT_TRUE(app.Active(alert));
          app.XKey("Return");
          EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
          return text;
        };

        // A first use ends with Cancel, clicked.
        QDialog* sheet = open();
        ASSERT_NE(sheet, nullptr);
        app.XType("1234");
        app.XClick(sheet->findChild<QPushButton*>("cancelButton"));
        ASSERT_TRUE(Until([&] { return !sheet->isVisible(); }));

        // Reopened and filled, Return changes the PIN.
        sheet = open();
        ASSERT_NE(sheet, nullptr);
        fill(kUserPin, "abc12345", "abc12345");
        EXPECT_EQ(app.Text(sheet, "reNewPassword"), "abc12345");
        Shot("pin_sheet_filled.png");
        app.XKey("Return");
        EXPECT_EQ(result(sheet), "Change USB Key password successfully!");

        // A use that ends with OK clicked (OK disables itself and gives the focus away),
        // then Return in the next one.
        sheet = open();
        ASSERT_NE(sheet, nullptr);
        fill("abc12345", "Xyz98765", "Xyz98764");
        app.XClick(sheet->findChild<QPushButton*>("okButton"));
        EXPECT_EQ(result(sheet), "Please ensure the new USB Key password is consistent!");
        sheet = open();
        ASSERT_NE(sheet, nullptr);
        fill("abc12345", "Xyz98765", "Xyz98765");
        app.XKey("Return");
        EXPECT_EQ(result(sheet), "Change USB Key password successfully!");
      },
      true);
  EXPECT_EQ(status, 0);
  // The token takes the new PIN, in another application too, and no longer the old ones.
  EXPECT_TRUE(card_->LoginElsewhere("Xyz98765")) << card_->Log();
  EXPECT_FALSE(card_->LoginElsewhere("abc12345"));
}

TEST_F(ManagerWindows, TokensWithoutALabelGetARowAndCanBeNamed) {
  // One formatted with 32 blanks for its label, one with an empty label.
  ASSERT_TRUE(card_->Format(std::string(32, ' '))) << card_->Log();
  ASSERT_TRUE(card_->Pull());
  ManagerCard second(1, "5815C0DE00000077");
  ASSERT_TRUE(second.Ready()) << "no card in the second reader";
  ASSERT_TRUE(second.Format("")) << second.Log();
  ASSERT_TRUE(card_->PutBack());
  const int status = RunApp([&](App& app) {
    ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 2; }));
    const std::string both = app.TreeText();
    EXPECT_TRUE(ListsBoth(both, "5815000000000001 (no name)[]", "5815C0DE00000077 (no name)[]")) << both;
    for (int row = 0; row < 2; ++row) EXPECT_EQ(app.Cell(row, 1), "<NULL>");
    EXPECT_TRUE(app.Button("changeTokenNameButton")->isEnabled());
    Shot("tokens_without_label.png");

    // Each is chosen by its row and renamed. The module takes a label from a user logged
    // in on the slot: the user is, through a session of this process.
    const std::map<CK_SLOT_ID, std::shared_ptr<QMToken>> tokens = app.d.tokens();
    for (const auto& [slot, token] : tokens) {
      CK_SESSION_HANDLE login = 0;
      ASSERT_EQ(app.Module()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &login), CKR_OK);
      ASSERT_EQ(app.Module()->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                      std::strlen(kUserPin)),
                CKR_OK);
      app.Module()->C_CloseSession(login);
    }
    const char* names[] = {"Alice key 1", "Bob key 2"};
    for (const char* name : names) {
      // The first row still without a name.
      int row = 0;
      while (row < app.Table()->rowCount() && app.Cell(row, 0).find("(no name)") == std::string::npos) ++row;
      ASSERT_LT(row, app.Table()->rowCount()) << app.TreeText();
      const std::string unnamed = app.Cell(row, 0);
      app.SelectRow(row);
      app.Click(app.Button("changeTokenNameButton"));
      QDialog* sheet = app.Sheet("changeTokenName");
      ASSERT_NE(sheet, nullptr);
      EXPECT_EQ(sheet->findChild<QLabel*>("tokenNameText")->text().toStdString(), "USB Key: " + unnamed);
      if (name == names[0]) Shot("token_without_label_renamed.png");
      app.Type(sheet, "newTokenName", name);
      app.Click(sheet->findChild<QPushButton*>("okButton"));
      QMessageBox* alert = app.Alert();
      ASSERT_NE(alert, nullptr);
      EXPECT_EQ(alert->text().toStdString(), "Change USB Key Name Successfully!");
      app.Dismiss(alert);
      ASSERT_TRUE(Until([&] { return app.TreeText().find(name) != std::string::npos; })) << app.TreeText();
    }
    const std::string renamed = app.TreeText();
    EXPECT_TRUE(ListsBoth(renamed, "Alice key 1[]", "Bob key 2[]")) << renamed;
    Shot("tokens_named.png");
  });
  EXPECT_EQ(status, 0);
}

// Records the completion of a sheet.
struct Completion : QMSheetDelegate {
  void funEnd(long code, CK_SLOT_ID slotIdKey) override { ends.emplace_back(code, slotIdKey); }
  std::vector<std::pair<long, CK_SLOT_ID>> ends;
};

TEST_F(ManagerWindows, ThePressTheButtonNotices) {
  const int status = RunApp([&](App& app) {
    ASSERT_TRUE(Until([&] { return app.Tree()->topLevelItemCount() == 1; }));
    EXPECT_EQ(app.d.statusItem(), nullptr) << "no icon in the desktop's status area";

    // Each notice, asked for from another thread, shows over the main window with its
    // own text and a title.
    const struct {
      long retryTime;
      const char* name;
      const char* text;
    } notices[] = {
        {2, "verifyPinNeedClickButton2", "Press the button on the USB Key to confirm your password."},
        {1, "verifyPinNeedClickButton", "Press the button on the USB Key once more to confirm your password."},
        {0, "changePasswordNeedClickButton", "Press the button on the USB Key to confirm the new password."},
    };
    QMNeedClickButtonWindowController notice;
    for (const auto& n : notices) {
      notice.setRetryTime(n.retryTime);
      std::thread([&] { notice.needShowWindow(app.Window()); }).join();
      ASSERT_TRUE(Until([&] { return notice.window() != nullptr && notice.window()->isVisible(); })) << n.name;
      EXPECT_EQ(notice.window()->objectName().toStdString(), n.name);
      EXPECT_EQ(notice.window()->findChild<QLabel*>("noticeText")->text().toStdString(), n.text);
      EXPECT_EQ(notice.window()->windowTitle().toStdString(), "Press the Button on the USB Key");
      if (n.retryTime == 2) Shot("press_button_notice.png");
      notice.closeNeedWindow();
      EXPECT_FALSE(notice.window()->isVisible());
    }

    // Over a PIN sheet: the notice stands over the sheet and goes when the sheet ends.
    Completion completion;
    QMChangePasswordController sheetController(true, app.Window());
    sheetController.setToken(app.d.tokens().begin()->second);
    ASSERT_TRUE(sheetController.changePassword(&completion, app.Slot()));
    QDialog* sheet = sheetController.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    sheetController.okChangeThread();
    const QMNeedClickButtonWindowController* over = sheetController.needClickButton();
    ASSERT_NE(over, nullptr);
    ASSERT_TRUE(Until([&] { return over->window() != nullptr && over->window()->isVisible(); }));
    EXPECT_EQ(over->window()->parentWidget(), sheet);
    EXPECT_EQ(over->window()->objectName().toStdString(), "changePasswordNeedClickButton");
    Shot("press_button_over_pin_sheet.png");
    app.Click(sheet->findChild<QPushButton*>("cancelButton"));
    EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
    EXPECT_FALSE(over->window()->isVisible());
    EXPECT_EQ(completion.ends, (std::vector<std::pair<long, CK_SLOT_ID>>{{0, app.Slot()}}));
  });
  EXPECT_EQ(status, 0);
}

constexpr const char* kPinWindowTitle = "验证密码";

// Saves the screen around the application's windows and the module's PIN window once the
// PIN window is painted.
void ShotOverApplication(const QRect& application, const std::string& name) {
  QRect dialogs;
  for (const std::string& window : XDoTool::DialogWindows()) {
    int x = 0, y = 0, width = 0, height = 0;
    if (XDoTool::Geometry(window, &x, &y, &width, &height)) dialogs |= QRect(x, y, width, height);
  }
  ASSERT_FALSE(dialogs.isEmpty()) << "no window of the module to show";
  const QRect area = (application | dialogs).adjusted(-12, -12, 12, 12);
  QImage image;
  EXPECT_TRUE(Eventually([&] {
    image = GrabScreenArea(area);
    return !image.isNull() && !Uniform(image.copy(dialogs.translated(-area.topLeft())));
  }));
  Save(image, name);
}

// Types the label into its sheet and presses OK while user plays the module's PIN window
// on a thread of its own: the application's thread waits in the module as long as the
// window stands. The result alert's text, once the alert is dismissed and the sheet gone.
std::string LabelChangeAtThePinWindow(App& app, const char* label, const std::function<void(const QRect&)>& user) {
  QDialog* sheet = app.OpenFor("changeTokenNameButton", "changeTokenName");
  if (sheet == nullptr) return "<no sheet>";
  app.Type(sheet, "newTokenName", label);
  const QRect application = app.Window()->frameGeometry() | sheet->frameGeometry();
  std::thread person([&] {
    if (XDoTool::WaitForWindow(kPinWindowTitle).empty()) {
      ADD_FAILURE() << "the PIN window did not show";
      return;
    }
    user(application);
    // A step that failed leaves the window standing: closing it lets the module answer.
    if (!XDoTool::WaitForWindowCount(0)) XDoTool::EscapeAll();
  });
  app.Click(sheet->findChild<QPushButton*>("okButton"));
  person.join();
  QMessageBox* alert = app.Alert();
  if (alert == nullptr) return "<no alert>";
  const std::string text = alert->text().toStdString();
  app.Dismiss(alert);
  EXPECT_TRUE(Until([&] { return !sheet->isVisible(); }));
  return text;
}

TEST_F(ManagerWindows, WithoutALoginTheLabelChangeAsksForThePinOnScreen) {
  const int status = RunApp([&](App& app) {
    // A session of its own keeps a login alive while the list's sessions close with the
    // refresh: only a logout of the manager ends it.
    ASSERT_TRUE(Until([&] { return app.Tree()->topLevelItemCount() == 1; }));
    CK_SESSION_HANDLE watch = 0;
    ASSERT_EQ(app.Module()->C_OpenSession(app.Slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &watch), CKR_OK);
    auto state = [&] {
      CK_SESSION_INFO info{};
      EXPECT_EQ(app.Module()->C_GetSessionInfo(watch, &info), CKR_OK);
      return info.state;
    };
    ASSERT_EQ(state(), CKS_RO_PUBLIC_SESSION);

    // A wrong PIN: the PIN window tells the tries left; Cancel then leaves the label.
    const std::string cancelled = LabelChangeAtThePinWindow(app, "Alice  key 2", [](const QRect& application) {
      ASSERT_TRUE(XDoTool::Type("24682468"));
      ASSERT_TRUE(XDoTool::Key("Return"));
      ASSERT_TRUE(XDoTool::WaitForWindowCount(2)) << "no alert with the tries left";
      ShotOverApplication(application, "label_pin_wrong.png");
      ASSERT_TRUE(XDoTool::Key("Return"));
      ASSERT_TRUE(XDoTool::WaitForWindowCount(1));
      ASSERT_TRUE(XDoTool::Key("Escape"));
    });
    EXPECT_EQ(cancelled, "Change USB Key Name Failed!");
    ASSERT_TRUE(Until([&] { return app.Tree()->topLevelItemCount() == 1; }));
    EXPECT_EQ(app.TreeText(), "talmor test[]");
    EXPECT_EQ(state(), CKS_RO_PUBLIC_SESSION);

    // The card's PIN: the label changes, and the login made for it ends with it.
    const std::string changed = LabelChangeAtThePinWindow(app, "Alice  key 2", [](const QRect& application) {
      ShotOverApplication(application, "label_pin_window.png");
      ASSERT_TRUE(XDoTool::Type(kUserPin));
      ASSERT_TRUE(XDoTool::Key("Return"));
    });
    EXPECT_EQ(changed, "Change USB Key Name Successfully!");
    ASSERT_TRUE(Until([&] { return app.TreeText() == "Alice  key 2[]"; })) << app.TreeText();
    EXPECT_EQ(state(), CKS_RO_PUBLIC_SESSION);
    app.Module()->C_CloseSession(watch);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ManagerWindows, WithoutTheModuleNoWindowOpens) {
  ChildProcess launch([] {
    int argc = 1;
    char name[] = "TALMORTools";
    char* argv[] = {name, nullptr};
    return QMApplicationMain(argc, argv, "/nonexistent/LIB_TALMORP11.so");
  });
  EXPECT_EQ(Finish(launch, "launch"), 1);
  // Nothing is left on the screen: one colour from corner to corner.
  ChildProcess look([] {
    int argc = 1;
    char name[] = "look";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    Save(Grab().image, "without_module_screen.png");
    return Uniform(QGuiApplication::primaryScreen()->grabWindow(0).toImage()) ? 0 : 1;
  });
  EXPECT_EQ(Finish(look, "look"), 0) << "a window is on the screen";
}

std::string RandomHex() {
  unsigned char bytes[4] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// A throwaway desktop user, removed again with what the module left of it.
class DesktopUser {
 public:
  // Named at random: a process id repeats across the PID namespaces of parallel runs.
  DesktopUser() : name_("talmgr" + RandomHex()) {
    home_ = "/tmp/" + name_;
    ok_ = RunProgram({"useradd", "--no-create-home", "--home-dir", home_, "--shell", "/usr/sbin/nologin", name_},
                     "/dev/null") == 0;
    const passwd* entry = ok_ ? getpwnam(name_.c_str()) : nullptr;
    ok_ = entry != nullptr;
    if (!ok_) return;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    std::filesystem::create_directories(home_);
    ok_ = chown(home_.c_str(), uid_, gid_) == 0;
  }
  ~DesktopUser() {
    if (uid_ == 0) return;
    RemoveIpcObjects();
    std::error_code ignored;
    std::filesystem::remove_all(std::string(TALMOR_TEST_BINARY_DIR) + "/fifo/" + std::to_string(uid_), ignored);
    std::filesystem::remove_all(home_, ignored);
    RunProgram({"userdel", name_}, "/dev/null");
  }
  bool Ok() const { return ok_; }

  // An empty file the user may write.
  void GiveFile(const std::string& path) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream{path};
    EXPECT_EQ(chown(path.c_str(), uid_, gid_), 0) << path;
  }

  // The module keeps its shared segments and semaphores for the user's next process.
  void RemoveIpcObjects() const {
    struct Table {
      const char* file;
      int uidColumn;
      const char* option;
    } tables[] = {{"/proc/sysvipc/sem", 4, "-s"}, {"/proc/sysvipc/shm", 7, "-m"}};
    for (const Table& t : tables) {
      std::ifstream in(t.file);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> column((std::istream_iterator<std::string>(fields)),
                                        std::istream_iterator<std::string>());
        if (static_cast<int>(column.size()) <= t.uidColumn || column[t.uidColumn] != std::to_string(uid_)) continue;
        RunProgram({"ipcrm", t.option, column[1]}, "/dev/null");
      }
    }
  }

  // In a child process: become the user for good.
  bool Become() const {
    setenv("HOME", home_.c_str(), 1);
    setenv("USER", name_.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    return setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0 && getuid() == uid_;
  }

 private:
  std::string name_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

TEST_F(ManagerWindows, ADesktopUserWhoIsNotRootSeesTheToken) {
  ASSERT_FALSE(card_->AddCertificate("/CN=Carol", "01", true, false).empty()) << card_->Log();
  // The token still has the factory PIN: listing it opens the forced change at once,
  // which shows from outside as a window of its own.
  ASSERT_TRUE(card_->InitUserPin(kFactoryPin)) << card_->Log();
  DesktopUser user;
  ASSERT_TRUE(user.Ok()) << "cannot create a throwaway user";
  user.GiveFile(kShots + "desktop_user.png");
  ChildProcess asUser([&] {
    if (!user.Become()) return 2;
    return RunApp([&](App& app) {
      ASSERT_TRUE(Until([&] { return app.Table()->rowCount() == 1; })) << "the token is not listed";
      EXPECT_EQ(app.TreeText(), "talmor test[Carol-sig]");
      EXPECT_NE(app.Sheet("forceChangePassword"), nullptr);
      Shot("desktop_user.png");
    });
  });
  EXPECT_EQ(Finish(asUser, "application"), 0);

  // The program itself, started by the user; closing its windows ends it with status 0.
  ChildProcess program([&] {
    if (!user.Become()) return 2;
    execl(TALMOR_TEST_MANAGER_PATH, "TALMORTools", static_cast<char*>(nullptr));
    return 127;
  });
  ChildProcess look([&] {
    int argc = 1;
    char name[] = "look";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    if (!Until([] { return !WindowsNamed("^Change USB Key Password$").empty(); })) return 1;
    // Mapped before it is drawn: the picture is taken once there is one.
    QImage screen;
    Until([&] { return !Uniform(screen = Grab().image); });
    EXPECT_FALSE(Uniform(screen)) << "the program's window is not drawn";
    Save(screen, "desktop_user_program.png");
    // The sheet first (the main window refuses to close under it), then the main window.
    // A search can come back empty while windows are being unmapped and mapped again, so
    // the windows count as gone only when three searches in a row find none.
    int emptySearches = 0;
    const bool closed = Until([&] {
      const std::vector<uint32_t> open = WindowsNamed("^(TALMORTools|Change USB Key Password)$");
      for (uint32_t window : open) AskToClose(window);
      emptySearches = open.empty() ? emptySearches + 1 : 0;
      return emptySearches >= 3;
    });
    return closed ? 0 : 2;
  });
  EXPECT_EQ(Finish(look, "look"), 0) << "the program started by the user did not list the token, or did not close";
  EXPECT_EQ(Finish(program, "TALMORTools"), 0) << "closing the window ends the program with status 0";
}

}  // namespace
