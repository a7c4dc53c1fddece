// The helper-application PIN path against the simulator's card in a real pcscd, with the
// module initialised in the test process and the fake helper (tests/support/fake_helper)
// started the way the real one is: verification, wrong PINs with the tries left, a
// locked PIN, cancellation, a new PIN over the configured default one, pipes that are
// not the user's own, and a helper that cannot be started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "api/HelperPinContext.h"
#include "platform/PrivateFifoDirectory.h"
#include "platform/UserRuntimePlace.h"
#include "platform/Settings.h"
#include "platform/StdStreamCapture.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/SimulatorProgram.h"
#include "support/TempDirectory.h"
#include "tokens/card/CToken5815Auto.h"


namespace talmor::test {
namespace {

namespace fs = std::filesystem;

const std::string kReader = "BR xCask5815Auto 00 00";
const std::string kDefaultPin = "88888888";
const std::string kSoPin = "11223344";
const std::string kHelperKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778";
constexpr uid_t kNobody = 65534;

class HelperPin : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = ReaderPort();
    if (port == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
    workDir_ = std::make_unique<TempDirectory>("helper");
    work_ = workDir_->Path();
    WriteSettings(TALMOR_TEST_FAKE_HELPER);
    setenv("TALMOR_FAKE_HELPER_LOG", (work_ / "launches").c_str(), 1);
    setenv("TALMOR_FAKE_HELPER_SCRIPT", (work_ / "script").c_str(), 1);
    setenv("TALMOR_FAKE_HELPER_KEY", kHelperKey.c_str(), 1);
    simulator_ = std::make_unique<SimulatorProgram>(port, settings_, (work_ / "sim.log").string());
    ASSERT_TRUE(simulator_->Running());
    // Connected to the reader, and so taking the signals that move its card.
    ASSERT_TRUE(Eventually([&] {
      std::ifstream log(work_ / "sim.log");
      const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return text.find("connected to the reader") != std::string::npos;
    })) << "the simulator did not reach the reader";
    ASSERT_TRUE(simulator_->WaitForFreshCard());
    // The card answers through the service (a card the service lists may not answer yet).
    ASSERT_TRUE(Eventually([] {
      CToken5815Auto token(nullptr, kReader, true, false);
      unsigned char serial[8];
      const bool answers = token.OpenDevice() == CKR_OK && token.GetSerialNumber(serial) == CKR_OK;
      token.CloseDevice();
      return answers;
    })) << "the card does not answer";
    // A blank card, formatted through the module with the default PIN as the user PIN.
    ASSERT_TRUE(RunProgram({std::string(TALMOR_TEST_BINARY_DIR) + "/tools/formattoken/talmor-format", "--module",
                     TALMOR_TEST_MODULE_PATH, "--label", "helper", "--so-pin", kSoPin, "--user-pin", kDefaultPin}));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    // The token was formatted by another process a moment ago: this one may still be
    // taking up the news.
    ASSERT_TRUE(Eventually([&] {
      slot_ = TokenSlot();
      return slot_ != kNoSlot;
    })) << "no slot shows the formatted token";
    ASSERT_EQ(directory_.Open(talmor::build::kFifoRoot, UserRuntimePlace::RuntimeDirectoryOfUser()), 0u);
  }

  void TearDown() override {
    if (initialised_) C_Finalize(nullptr);
    simulator_.reset();
    Settings::UseFile(talmor::build::kSettingsPath);
    std::error_code ignored;
    if (directory_.IsOpen()) {
      for (const std::string& name : {std::string(HelperPinContext::kPipePrefix),
                                      std::string(HelperPinContext::kPipePrefix) + "_" + std::to_string(slot_)}) {
        fs::remove(directory_.Path() + name, ignored);
      }
    }
    workDir_.reset();
  }

  // The build's settings and the helper's: its program, key and default PIN.
  void WriteSettings(const std::string& program) {
    std::ifstream build(talmor::build::kSettingsPath);
    std::stringstream text;
    text << build.rdbuf() << "\n[helper]\nprogram = " << program << "\nkey = " << kHelperKey
         << "\ndefault_pin = " << kDefaultPin << "\n";
    settings_ = (work_ / "talmor.conf").string();
    std::ofstream(settings_) << text.str();
    Settings::UseFile(settings_);
  }

  void Script(const std::vector<std::string>& lines) {
    std::ofstream out(work_ / "script");
    for (const std::string& line : lines) out << line << "\n";
  }

  // The screen codes the helper was started with, in order.
  std::vector<std::string> Launches() {
    std::ifstream in(work_ / "launches");
    std::vector<std::string> screens;
    std::string slot, screen, directory;
    while (in >> slot >> screen >> directory) {
      EXPECT_EQ(directory, directory_.Path());
      screens.push_back(slot + " " + screen);
    }
    return screens;
  }

  static constexpr CK_SLOT_ID kNoSlot = ~0UL;
  static CK_SLOT_ID TokenSlot() {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return kNoSlot;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (C_GetTokenInfo(slots[i], &info) == CKR_OK) return slots[i];
    }
    return kNoSlot;
  }

  // A login through the module's own entry points in a session of its own.
  CK_RV LoginWith(const std::string& pin) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    rv = C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    C_CloseSession(session);
    return rv;
  }

  std::string Slot(const std::string& screen) const { return std::to_string(slot_) + " " + screen; }
  std::string PipePath() const {
    return directory_.Path() + HelperPinContext::kPipePrefix + "_" + std::to_string(slot_);
  }

  std::unique_ptr<TempDirectory> workDir_;
  fs::path work_;
  std::string settings_;
  std::unique_ptr<SimulatorProgram> simulator_;
  bool initialised_ = false;
  CK_SLOT_ID slot_ = kNoSlot;
  PrivateFifoDirectory directory_;
};

struct VerifyCase {
  const char* name;
  std::vector<std::string> script;
  CK_RV expected;
  std::vector<std::string> screens;  // after the first start with 2052
  bool loggedIn;
};

TEST_F(HelperPin, VerificationAsTheHelperAnswers) {
  const std::vector<VerifyCase> cases = {
      {"the right PIN", {"pin " + kDefaultPin}, CKR_OK, {}, true},
      // A wrong PIN starts the helper again with the tries left, and the path waits on.
      {"a wrong PIN, then the right one", {"pin 11111111", "pin " + kDefaultPin}, CKR_OK, {"5"}, true},
      {"cancelled", {"cancel"}, HelperPinContext::kCancelled, {}, false},
      {"a helper that ends without an answer", {"nothing"}, CKR_FUNCTION_FAILED, {}, false},
      // Every try used up: the helper is shown the locked screen, the path gives up.
      {"wrong until locked",
       {"pin 11111111", "pin 11111111", "pin 11111111", "pin 11111111", "pin 11111111", "pin 11111111"},
       CKR_PIN_LOCKED, {"5", "4", "3", "2", "1", "2048"}, false},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "launches");
    Script(c.script);
    {
      // Its end waits for the helpers it started.
      HelperPinContext context;
      context.Init(slot_);
      EXPECT_EQ(context.VerifyPinViaHelper(), c.expected);
    }
    std::vector<std::string> expected = {Slot("2052")};
    for (const std::string& screen : c.screens) expected.push_back(Slot(screen));
    EXPECT_EQ(Launches(), expected);
    // A verification leaves its pipe behind only when it did not succeed.
    struct stat info{};
    EXPECT_EQ(lstat(PipePath().c_str(), &info) == 0, c.expected != CKR_OK);
    if (c.expected == CKR_OK) {
      EXPECT_EQ(LoginWith(kDefaultPin), CKR_USER_ALREADY_LOGGED_IN);
    }
  }
}

TEST_F(HelperPin, ANewPinReplacesTheConfiguredDefault) {
  // Cancelled in the helper: nothing changes.
  Script({"close"});
  {
    HelperPinContext context;
    context.Init(slot_);
    EXPECT_EQ(context.SetPinViaHelper(), CKR_CANCEL);
  }
  // A session of the slot open elsewhere: refused.
  CK_SESSION_HANDLE open = 0;
  ASSERT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &open), CKR_OK);
  fs::remove(work_ / "launches");
  Script({"pin 24682468"});
  {
    HelperPinContext context;
    context.Init(slot_);
    EXPECT_EQ(context.SetPinViaHelper(), CKR_SESSION_EXISTS);
  }
  ASSERT_EQ(C_CloseSession(open), CKR_OK);
  EXPECT_EQ(LoginWith(kDefaultPin), CKR_OK);
  C_CloseAllSessions(slot_);

  fs::remove(work_ / "launches");
  Script({"pin 24682468"});
  HelperPinContext context;
  context.Init(slot_);
  EXPECT_EQ(context.SetPinViaHelper(), CKR_OK);
  EXPECT_EQ(Launches(), std::vector<std::string>{Slot("2053")});
  EXPECT_EQ(LoginWith(kDefaultPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(LoginWith("24682468"), CKR_OK);
}

// What holds a pipe's name before the path makes it is refused unless it is the user's
// own pipe: the helper is not started, and nothing is written to what is there.
TEST_F(HelperPin, PipesThatAreNotTheUsersOwnAreRefused) {
  const std::string closePipe = directory_.Path() + HelperPinContext::kPipePrefix;
  ASSERT_EQ(mkfifo((work_ / "elsewhere").c_str(), 0600), 0);
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const fs::path& work);
  };
  const Case cases[] = {
      {"another user's pipe",
       [](const std::string& at, const fs::path&) {
         ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
         ASSERT_EQ(chown(at.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
       }},
      {"a link to a pipe of the user's",
       [](const std::string& at, const fs::path& work) { ASSERT_EQ(symlink((work / "elsewhere").c_str(), at.c_str()), 0); }},
      {"a file", [](const std::string& at, const fs::path&) { std::ofstream(at) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "launches");
    Script({"pin " + kDefaultPin});
    for (const std::string& at : {PipePath(), closePipe}) c.plant(at, work_);
    // A reader on each planted pipe (or on the pipe a link leads to) sees whatever
    // reaches it; a planted file keeps its content.
    std::vector<int> readers;
    for (const std::string& at : {PipePath(), closePipe}) {
      struct stat info{};
      if (stat(at.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) readers.push_back(open(at.c_str(), O_RDONLY | O_NONBLOCK));
    }
    {
      HelperPinContext context;
      context.Init(slot_);
      StdStreamCapture errors(2);
      EXPECT_EQ(context.VerifyPinViaHelper(), CKR_GENERAL_ERROR);
      EXPECT_EQ(context.SetPinViaHelper(), CKR_GENERAL_ERROR);
      context.RequestClose();
      EXPECT_NE(errors.Text().find("not a pipe of this user's"), std::string::npos) << errors.Text();
    }
    for (int fd : readers) {
      char byte = 0;
      ASSERT_GE(fd, 0);
      EXPECT_LE(read(fd, &byte, 1), 0) << "something was written";
      close(fd);
    }
    for (const std::string& at : {PipePath(), closePipe}) {
      struct stat info{};
      if (stat(at.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        std::ifstream in(at);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
      }
    }
    EXPECT_TRUE(Launches().empty());
    for (int fd : readers) {
      char byte = 0;
      if (fd >= 0) EXPECT_LE(read(fd, &byte, 1), 0) << "something was written";
      if (fd >= 0) close(fd);
    }
    struct stat info{};
    ASSERT_EQ(lstat(PipePath().c_str(), &info), 0);
    EXPECT_FALSE(S_ISFIFO(info.st_mode) && info.st_uid == geteuid()) << "the planted name was replaced";
    fs::remove(PipePath());
    fs::remove(closePipe);
  }

  // The user's own pipe with a reader: the close request reaches it.
  ASSERT_EQ(mkfifo(closePipe.c_str(), 0600), 0);
  const int reader = open(closePipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  HelperPinContext context;
  context.RequestClose();
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 6);
  EXPECT_EQ(std::string(got, 6), std::string("close\0", 6));
  close(reader);
}

TEST_F(HelperPin, AHelperThatCannotBeStartedIsAClearError) {
  const std::string notExecutable = (work_ / "helper").string();
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  chmod(notExecutable.c_str(), 0644);
  struct Case {
    const char* name;
    std::string program;
    const char* says;
  };
  const Case cases[] = {
      {"missing", (work_ / "missing").string(), "cannot be started"},
      {"not executable", notExecutable, "cannot be started"},
      {"not an absolute path", "fake_helper", "absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.program);
    HelperPinContext context;
    context.Init(slot_);
    StdStreamCapture errors(2);
    EXPECT_EQ(context.VerifyPinViaHelper(), CKR_GENERAL_ERROR);
    EXPECT_EQ(context.SetPinViaHelper(), CKR_GENERAL_ERROR);
    EXPECT_NE(errors.Text().find(c.says), std::string::npos) << errors.Text();
  }
}

}  // namespace
}  // namespace talmor::test
