/*
 * Runs a separate helper program that asks the user for a PIN and returns it, encrypted, through a
 * named pipe in a per-user directory. A call loads the cipher, opens the pipe, starts the helper
 * and only then waits; the answer is decrypted, used for a login or a PIN change, and wiped.
 * screenCode_ links the rounds of a login: the outcome of one attempt is an argument of the next
 * helper. Started helpers stay in helpers_ until LiveHelpers or the destructor has reaped them.
 */
#include "api/HelperPinContext.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BuildConfig.h"
#include "api/Prologue.h"
#include "crypto/SecureWipe.h"
#include "platform/ProcessNotifyChannel.h"
#include "platform/Settings.h"
#include "platform/UniqueFd.h"
#include "platform/UserRuntimePlace.h"
#include "slots/CSlot.h"
#include "tokens/CTokenBase.h"
#include "tokens/KeySetting.h"

extern char** environ;

namespace {

constexpr size_t kReadSize = 100;
constexpr size_t kMaxText = 19;
constexpr size_t kBlock = 8;
constexpr size_t kKeySize = 24;
constexpr int kPollMs = 50;
constexpr const char kCancelText[] = "0xcancel";
constexpr const char kCloseText[] = "close";
// After a login whose objects could not be brought up to date.
constexpr auto kRefreshPause = std::chrono::seconds(3);

std::atomic<unsigned long> g_contexts{0};

// Taken from the steady clock, so setting the system time neither shortens nor stretches a
// deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WipeText(std::string& text) {
  if (!text.empty()) SecureWipe(text.data(), text.size());
  text.clear();
}

// The module's own session for a PIN change, closed whichever way the call ends.
class OwnSession {
 public:
  // The result is kept because a constructor cannot return it: callers check Result() before using
  // the handle, and the destructor closes only a session that was opened.
  explicit OwnSession(CK_SLOT_ID slotId) {
    rv_ = C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle_);
  }
  ~OwnSession() {
    if (rv_ == CKR_OK) C_CloseSession(handle_);
  }
  OwnSession(const OwnSession&) = delete;
  OwnSession& operator=(const OwnSession&) = delete;
  CK_RV Result() const { return rv_; }
  CK_SESSION_HANDLE Handle() const { return handle_; }

 private:
  CK_SESSION_HANDLE handle_ = 0;
  CK_RV rv_ = CKR_GENERAL_ERROR;
};

}  // namespace

HelperPinContext::HelperPinContext() = default;

// A helper still running when the context ends has had its say: it is given a moment to
// end by itself, then stopped, so that no process is left behind unreaped.
HelperPinContext::~HelperPinContext() {
  const int64_t deadline = NowMs() + kHelperEndWaitMs;
  while (LiveHelpers() != 0 && NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // LiveHelpers has taken the helpers that ended out of the list, so only those not yet reaped are
  // killed here. The blocking waitpid is short, as SIGKILL cannot be caught.
  for (pid_t pid : helpers_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Returns a running number shared by all contexts of the process, 1 for the first call; the atomic
// increment gives concurrent callers different numbers.
unsigned long HelperPinContext::Init(CK_SLOT_ID slotId) {
  slotId_ = slotId;
  screenCode_ = 0;
  flag_ = 1;
  reserved_ = 0;
  return ++g_contexts;
}

std::string HelperPinContext::PipeName() const { return std::string(kPipePrefix) + "_" + std::to_string(slotId_); }

// Reaps without blocking: waitpid answers 0 for a helper that still runs, which keeps its entry,
// and the pid itself for one that has ended, which drops it.
size_t HelperPinContext::LiveHelpers() {
  for (auto it = helpers_.begin(); it != helpers_.end();) {
    const pid_t done = waitpid(*it, nullptr, WNOHANG);
    // Gone already (also when the application has children reaped for it).
    it = done == *it || (done < 0 && errno == ECHILD) ? helpers_.erase(it) : std::next(it);
  }
  return helpers_.size();
}

CK_RV HelperPinContext::LaunchHelper(int kind) {
  // The two numbers become the helper's first two arguments. For slot 2 after a wrong PIN with 3
  // tries left they are "2" and "3"; the screens without a PIN get "0" and their own kind.
  unsigned long first = 0, second = 0;
  switch (kind) {
    case kScreenVerify:
    case kScreenNewPin:
      first = slotId_;
      second = static_cast<unsigned long>(screenCode_);
      break;
    case kScreen2054:
    case kScreen2055:
    case kScreen2056:
      second = static_cast<unsigned long>(kind);
      break;
    default:
      return CKR_ARGUMENTS_BAD;
  }
  std::string program;
  if (!Settings::Module().RequireText("helper", "program", &program)) return CKR_GENERAL_ERROR;
  if (program.empty() || program.front() != '/') {
    std::fprintf(stderr, "talmor: setting [helper] program must be an absolute path\n");
    return CKR_GENERAL_ERROR;
  }
  if (!OpenDirectory()) return CKR_GENERAL_ERROR;
  // Started directly, never through a shell; the third argument tells it where the pipes
  // are (a helper that does not know it ignores it).
  std::string args[] = {program, std::to_string(first), std::to_string(second), directory_.Path()};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    std::printf("The operation needs the token's OK button pressed, or its Cancel button.\n");
    if (kind == kScreenVerify || kind == kScreenNewPin) std::printf("---------ret:%d\n", rc);
    std::fflush(stdout);
    std::fprintf(stderr, "talmor: the helper application %s cannot be started: %s\n", program.c_str(),
                 std::strerror(rc));
    return CKR_GENERAL_ERROR;
  }
  // Without this entry the process would never be reaped, and Await would take the helper for
  // ended.
  helpers_.push_back(pid);
  return CKR_OK;
}

// Has to succeed before Decrypt, which uses cipher_ unchecked. The cipher is made once and kept
// for later calls, while the key bytes read from the settings are wiped at once, also when
// creating the cipher failed.
CK_RV HelperPinContext::LoadKey() {
  if (cipher_) return CKR_OK;
  std::vector<uint8_t> key;
  if (!LoadKeySetting("helper", "key", kKeySize, &key)) return CKR_GENERAL_ERROR;
  cipher_ = CCipherObj::Create(CCipherObj::Algorithm::kDes3, key.data(), key.size());
  SecureWipe(key.data(), key.size());
  return cipher_ ? CKR_OK : CKR_GENERAL_ERROR;
}

bool HelperPinContext::OpenDirectory() {
  if (directory_.IsOpen()) return true;
  if (directory_.Open(talmor::build::kFifoRoot, UserRuntimePlace::RuntimeDirectoryOfUser()) == kIpcOk) {
    return true;
  }
  std::fprintf(stderr, "talmor: no private directory for the helper's pipes\n");
  return false;
}

// Returns a descriptor the caller must close, or a negative value on failure. A pipe left from an
// earlier call may be met here, since the PIN calls remove theirs only on success.
int HelperPinContext::OpenPipe() {
  if (!OpenDirectory()) return -1;
  const std::string name = PipeName();
  if (!directory_.MakeFifo(name)) {
    std::fprintf(stderr, "talmor: %s%s is taken by something that is not a pipe of this user's\n",
                 directory_.Path().c_str(), name.c_str());
    return -1;
  }
  // Read and write: the pipe always has a writer, so waiting never sees an end of file
  // between the helper's writes.
  return directory_.OpenFifo(name, O_RDWR | O_NONBLOCK);
}

// Returns what a single read delivers, at most kReadSize bytes, and leaves rv alone in that case.
// An empty result means failure, with rv set to CKR_FUNCTION_FAILED.
std::vector<unsigned char> HelperPinContext::Await(int fd, CK_RV* rv) {
  const int64_t deadline = NowMs() + kAnswerWaitMs;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    // Waits in slices so that a helper's end is noticed soon: 400 ms left gives a 50 ms poll, 30
    // ms left gives 30, and a passed deadline gives 0, never a negative value, which poll would
    // take as no limit.
    const int polled = poll(&ready, 1, static_cast<int>(left < kPollMs ? (left < 0 ? 0 : left) : kPollMs));
    if (polled > 0 && (ready.revents & POLLIN) != 0) {
      std::vector<unsigned char> answer(kReadSize);
      const ssize_t got = read(fd, answer.data(), answer.size());
      if (got > 0) {
        answer.resize(static_cast<size_t>(got));
        return answer;
      }
    }
    if (polled < 0 && errno != EINTR) break;
    // Whatever a helper wrote before it ended is in the pipe already: with none left
    // running and nothing there, no answer is coming.
    if (polled == 0 && LiveHelpers() == 0) {
      std::fprintf(stderr, "talmor: the helper application ended without an answer\n");
      break;
    }
    if (NowMs() >= deadline) {
      std::fprintf(stderr, "talmor: no answer from the helper application\n");
      break;
    }
  }
  *rv = CKR_FUNCTION_FAILED;
  return {};
}

// Only whole blocks are decrypted: a 20-byte answer gives 16 bytes of plain text, the other 4 are
// dropped. The text ends at the first zero byte or after kMaxText characters, so padding with
// zeros does not become part of the PIN.
std::string HelperPinContext::Decrypt(const std::vector<unsigned char>& answer) {
  std::vector<unsigned char> plain(answer.size() / kBlock * kBlock);
  cipher_->Crypt(CCipherObj::Mode::kEcb, false, answer.data(), plain.data(), plain.size(), nullptr);
  size_t length = 0;
  while (length < plain.size() && length < kMaxText && plain[length] != 0) ++length;
  std::string text(plain.begin(), plain.begin() + static_cast<long>(length));
  if (!plain.empty()) SecureWipe(plain.data(), plain.size());
  return text;
}

// Repeats until the login succeeds, the user cancels, or something other than a wrong PIN goes
// wrong. Each wrong PIN starts a new helper, while the one pipe stays open for all rounds.
CK_RV HelperPinContext::VerifyPinViaHelper() {
  CK_RV rv = LoadKey();
  if (rv != CKR_OK) return rv;
  const int fd = OpenPipe();
  if (fd < 0) return CKR_GENERAL_ERROR;
  UniqueFd closer(fd);
  screenCode_ = kScreenVerify;
  // Started after the pipe is open, so the helper finds the pipe in place with a reader on it.
  rv = LaunchHelper(kScreenVerify);
  if (rv != CKR_OK) return rv;
  for (;;) {
    std::vector<unsigned char> answer = Await(fd, &rv);
    if (answer.empty()) return rv;
    std::string text = Decrypt(answer);
    SecureWipe(answer.data(), answer.size());
    // Here the cancellation arrives encrypted like a PIN, so it can be recognised only after
    // decryption.
    if (text == kCancelText) return kCancelled;
    int screen = screenCode_;
    rv = CheckHelperPin(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &screen);
    WipeText(text);
    if (rv == CKR_OK) {
      directory_.Remove(PipeName());
      return CKR_OK;
    }
    screenCode_ = screen;
    if (screenCode_ == kScreenLocked || screenCode_ == kScreenNoToken) {
      // This helper only shows the final state. Its answer is not awaited and a failed start does
      // not change the result; the destructor reaps it at the latest.
      LaunchHelper(kScreenVerify);
      return CKR_PIN_LOCKED;
    }
    // Only a wrong PIN is asked for again; any other failure is the call's.
    if (rv != CKR_PIN_INCORRECT) return rv;
    rv = LaunchHelper(kScreenVerify);
    if (rv != CKR_OK) return rv;
  }
}

// Logs in under the slot's lock and turns a failure into the screen code for the next helper. The
// lock is not held while the user types, because the caller waits for the answer before coming
// here.
CK_RV HelperPinContext::CheckHelperPin(const unsigned char* pin, CK_ULONG pinLen, int* screenCode) {
  if (screenCode == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = FindSlot(slotId_);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  ScopedLock<CSlot> held(slot);
  if (held.Result() != CKR_OK) return CKR_CANT_LOCK;
  CK_RV rv = slot->Login(CKU_USER, pin, pinLen);
  if (rv == CKR_PIN_INCORRECT) {
    // The tries left serve directly as the screen code: 2 left gives 2. Zero left, or a status
    // that cannot be read, gives the locked screen, except that CKR_DEVICE_ERROR or an absent
    // token gives the no-token one.
    PinStatusRecord status{};
    const CK_RV read = slot->GetToken() == nullptr ? CKR_DEVICE_ERROR : slot->GetToken()->GetPinStatus(&status);
    if (read == CKR_OK && status.userTriesLeft != 0) {
      *screenCode = status.userTriesLeft;
    } else {
      *screenCode = read == CKR_DEVICE_ERROR ? kScreenNoToken : kScreenLocked;
    }
  } else if (rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
    *screenCode = rv == CKR_PIN_INVALID ? kScreenPinInvalid : kScreenPinLength;
    // The screen code keeps the precise reason; the result is made the same as for a wrong PIN
    // because the caller's loop asks again only on that one.
    rv = CKR_PIN_INCORRECT;
  } else if (rv == CKR_PIN_LOCKED) {
    *screenCode = kScreenLocked;
  }
  bool refreshFailed = false;
  if (rv == CKR_OK) {
    if (!slot->IsTokenPresent()) *screenCode = kScreenNoToken;
    refreshFailed = slot->Refresh() != CKR_OK;
  }
  // Released before the pause, so other users of the slot are not held up by it. A failed refresh
  // does not undo the login: the result stays CKR_OK.
  held.Unlock();
  if (refreshFailed) std::this_thread::sleep_for(kRefreshPause);
  return rv;
}

// Asks once, with no second round: the PIN from the helper replaces the configured default PIN,
// which is handed to C_SetPIN as the old one. A token whose PIN is no longer the default therefore
// gets that call's error.
CK_RV HelperPinContext::SetPinViaHelper() {
  CK_RV rv = LoadKey();
  if (rv != CKR_OK) return rv;
  std::string defaultPin;
  if (!Settings::Module().RequireText("helper", "default_pin", &defaultPin)) return CKR_GENERAL_ERROR;
  const int fd = OpenPipe();
  if (fd < 0) return CKR_GENERAL_ERROR;
  UniqueFd closer(fd);
  screenCode_ = kScreenNewPin;
  rv = LaunchHelper(kScreenNewPin);
  if (rv != CKR_OK) {
    WipeText(defaultPin);
    return rv;
  }
  std::vector<unsigned char> answer = Await(fd, &rv);
  if (answer.empty()) {
    WipeText(defaultPin);
    return rv;
  }
  // The helper's own cancellation comes in clear.
  if (answer.size() >= sizeof kCloseText - 1 && std::memcmp(answer.data(), kCloseText, sizeof kCloseText - 1) == 0) {
    WipeText(defaultPin);
    return CKR_CANCEL;
  }
  std::string newPin = Decrypt(answer);
  SecureWipe(answer.data(), answer.size());
  // Looked at before OwnSession opens a session on the same slot, which could otherwise be counted
  // itself. An unknown slot passes this test and gets its error from C_OpenSession.
  const CSlot* slot = FindSlot(slotId_);
  if (slot != nullptr && slot->CountSessions() != 0) {
    rv = CKR_SESSION_EXISTS;
  } else {
    OwnSession session(slotId_);
    rv = session.Result();
    if (rv == CKR_OK) {
      rv = C_SetPIN(session.Handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(defaultPin.data()), defaultPin.size(),
                    reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size());
    }
  }
  WipeText(newPin);
  WipeText(defaultPin);
  if (rv == CKR_OK) directory_.Remove(PipeName());
  return rv;
}

// The answer is CKR_GENERAL_ERROR whether or not the helper starts, and nothing is read back from
// it.
CK_RV HelperPinContext::ShowScreen2054() {
  screenCode_ = kScreen2054;
  LaunchHelper(kScreen2054);
  return CKR_GENERAL_ERROR;
}

CK_RV HelperPinContext::ShowScreen2056() {
  screenCode_ = kScreen2056;
  LaunchHelper(kScreen2056);
  return CKR_GENERAL_ERROR;
}

void HelperPinContext::ShowScreen2055() {
  screenCode_ = kScreen2055;
  LaunchHelper(kScreen2055);
}

void HelperPinContext::RequestClose() {
  if (!OpenDirectory()) return;
  // Only a pipe of this user's that a reader holds open: never a file, a link or another
  // user's pipe, and never a wait for a reader.
  const int fd = directory_.OpenFifo(kPipePrefix, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  // sizeof counts the terminating zero, so 6 bytes are handed over for the 5 letters.
  ProcessNotifyChannel::WriteFrame(fd, reinterpret_cast<const uint8_t*>(kCloseText), sizeof kCloseText);
  close(fd);
}

void HelperPinContext::CloseVerifyUi() { std::printf("close UI\n"); }

void HelperPinContext::CloseSetPinUi() { std::printf("close UI\n"); }
