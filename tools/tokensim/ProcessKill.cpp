#include "tokensim/ProcessKill.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tokensim {
namespace {

// Longer than any process takes to end once killed; only there so that a process stuck
// in the kernel cannot hold the token up for good.
constexpr int kEndBoundMs = 10000;

// A process descriptor, closed when the scope ends. Signals go through it, so a number
// that the process had and another one has taken since is never hit. The system calls
// are made directly: this C library's header declares them without C linkage.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}
  ~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool Kill() const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0u) == 0; }
  // The descriptor turns readable once the process has ended.
  void WaitForEnd() const {
    pollfd ended{fd_, POLLIN, 0};
    while (::poll(&ended, 1, kEndBoundMs) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

}  // namespace

void KillForFault(const Fault& fault, ApduLog* log) {
  const ProcessHandle process(fault.pid);
  const bool killed = process.Kill();
  if (killed) process.WaitForEnd();
  if (log == nullptr) return;
  const std::string what = "write fault: process " + std::to_string(fault.pid);
  if (!killed) {
    log->Note(what + " could not be killed");
  } else {
    log->Note(what + (fault.afterRunning ? " killed after the write" : " killed instead of writing"));
  }
}

}  // namespace tokensim
