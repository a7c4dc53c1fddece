#include "framework/DialogSession.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "BuildConfig.h"

extern char** environ;

namespace {

// How long the program may take to put its window up, to close it on request, and to end
// once its socket has closed. Only a program that hangs meets these bounds.
constexpr int kShowPatienceMs = 60000;
constexpr int kClosePatienceMs = 15000;
constexpr int kExitPatienceMs = 5000;
// The descriptor the program finds its end of the socket on.
constexpr int kProgramChannelFd = 3;
constexpr int64_t kCancelled = 15;

using Clock = std::chrono::steady_clock;

const char* KindName(DialogSession::Kind kind) {
  switch (kind) {
    case DialogSession::Kind::kVerify: return "verify";
    case DialogSession::Kind::kSet: return "set";
    case DialogSession::Kind::kChange: return "change";
    case DialogSession::Kind::kTrans: return "trans";
    case DialogSession::Kind::kPress: return "press";
    case DialogSession::Kind::kWait: return "wait";
  }
  return "";
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Starts the program with its end of the socket as descriptor 3, a clean signal state and
// the application's environment (its display). -1 when it cannot start.
pid_t SpawnProgram(int programEnd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, programEnd, kProgramChannelFd);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char name[] = "talmor-dialogs";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, talmor::build::kDialogProgramPath, &actions, &attributes, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

}  // namespace

bool DialogSession::DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

std::shared_ptr<DialogSession> DialogSession::Open(Kind kind, int64_t languageId, uint32_t slotId,
                                                   const std::string& text, const std::string& tokenName,
                                                   std::size_t pinLimit) {
  if (!DisplayNamed()) return nullptr;
  // One window comes up at a time, so that each finds the ones before it on the screen
  // and takes a place of its own.
  static std::mutex opening;
  const std::lock_guard<std::mutex> one(opening);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  // Above the standard descriptors, so that the program's descriptor 3 is always a copy.
  const int programEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[1]);
  const pid_t pid = programEnd < 0 ? -1 : SpawnProgram(programEnd);
  if (programEnd >= 0) close(programEnd);
  if (pid < 0) {
    close(fds[0]);
    return nullptr;
  }
  std::shared_ptr<DialogSession> session(new DialogSession(kind, slotId, pid, fds[0]));
  // A text too large for one message shows no lines.
  const bool fits = text.size() < DialogMessage::kMaxSize - 4096;
  session->Send(DialogMessage(DialogMessage::kOpen, {KindName(kind), std::to_string(languageId),
                                                     std::to_string(slotId), fits ? text : std::string(),
                                                     tokenName, std::to_string(pinLimit)}));
  if (!session->WaitUntilShown()) return nullptr;
  return session;
}

DialogSession::DialogSession(Kind kind, uint32_t slotId, pid_t pid, int fd)
    : kind_(kind), slotId_(slotId), pid_(pid), channel_(fd) {}

DialogSession::~DialogSession() { Reap(); }

bool DialogSession::WaitUntilShown() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kShowPatienceMs);
  DialogMessage message;
  while (!ended_ && Clock::now() < deadline) {
    if (ReadOne(RemainingMs(deadline), message) && message.type() == DialogMessage::kShown) return true;
  }
  return false;
}

bool DialogSession::ReadOne(int timeoutMs, DialogMessage& out) {
  DialogMessage message;
  const MessageChannel::ReceiveResult got = channel_.Receive(message, timeoutMs);
  std::lock_guard<std::mutex> hold(mutex_);
  if (got == MessageChannel::kTimedOut) return false;
  if (got == MessageChannel::kEnded) {
    ended_ = true;
    changed_.notify_all();
    return false;
  }
  switch (message.type()) {
    case DialogMessage::kResult:
      result_ = message.number(0, kCancelled) == 0 ? 0 : kCancelled;
      ended_ = true;
      changed_.notify_all();
      return false;
    case DialogMessage::kClosed:
      ended_ = true;
      changed_.notify_all();
      return false;
    case DialogMessage::kPin:
    case DialogMessage::kPins:
    case DialogMessage::kNewPin:
      // A PIN that comes after a close goes nowhere.
      if (closeSent_) return false;
      out = std::move(message);
      return true;
    case DialogMessage::kShown:
      out = std::move(message);
      return true;
    default:
      return false;
  }
}

DialogMessage DialogSession::WaitForUser() {
  std::unique_lock<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
  for (;;) {
    if (ended_) {
      // Closed by the application: 0. Gone without a word: as if cancelled.
      const int64_t result = result_ >= 0 ? result_ : closeSent_ ? 0 : kCancelled;
      return DialogMessage(DialogMessage::kResult, {std::to_string(result)});
    }
    if (reading_) {
      changed_.wait(lock);
      continue;
    }
    reading_ = true;
    lock.unlock();
    DialogMessage message;
    const bool got = ReadOne(-1, message);
    lock.lock();
    reading_ = false;
    changed_.notify_all();
    if (got && message.type() != DialogMessage::kShown) return message;
  }
}

void DialogSession::Send(DialogMessage message) {
  std::lock_guard<std::mutex> hold(sendLock_);
  channel_.Send(message);
}

void DialogSession::Alert(int flag, int retryTimes) {
  Send(DialogMessage(DialogMessage::kAlert, {std::to_string(flag), std::to_string(retryTimes)}));
}

void DialogSession::Resume() { Send(DialogMessage(DialogMessage::kResume)); }

bool DialogSession::closeRequested() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return closeSent_;
}

void DialogSession::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ended_) return;
  if (!closeSent_) {
    closeSent_ = true;
    lock.unlock();
    Send(DialogMessage(DialogMessage::kClose));
    lock.lock();
  }
  // Called from the owner's own callback: its wait sees the window go.
  if (owner_ == std::this_thread::get_id()) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kClosePatienceMs);
  while (!ended_ && Clock::now() < deadline) {
    if (reading_) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    reading_ = true;
    lock.unlock();
    DialogMessage ignored;
    ReadOne(RemainingMs(deadline), ignored);
    lock.lock();
    reading_ = false;
    changed_.notify_all();
  }
  // A program that does not close its window is ended; its reader then sees it go.
  if (!ended_) kill(pid_, SIGKILL);
}

void DialogSession::Reap() {
  if (reaped_) return;
  reaped_ = true;
  // The program ends when its socket closes.
  shutdown(channel_.fd(), SHUT_RDWR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kExitPatienceMs);
  for (;;) {
    const pid_t done = waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) break;
    usleep(5000);
  }
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}
