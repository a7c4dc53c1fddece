/*
 * Makes one kind of system call behind the path watchers fail on demand. A constructor stores the
 * kind and its rule in one process-wide state and then installs a function table whose entries ask
 * Refuse before they go on to the system's functions. The destructor uninstalls that table. As the
 * state is shared, a second object replaces the rule and the count of the first, so only one
 * should live at a time.
 */
#include "support/RefusedPathWatchCall.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

namespace talmor::test {

namespace {

using Call = RefusedPathWatchCall::Call;

struct Refusal {
  std::mutex lock;
  Call call = Call::kInotifyInit;
  bool always = false;     // every call fails with the kernel's error for it
  std::deque<int> script;  // else the next answers: an error number, or 0 to pass
  std::atomic<int> refusals{0};
};

// The table holds plain functions with no context argument, so they reach the rule through this
// single static object.
Refusal& Current() {
  static Refusal refusal;
  return refusal;
}

// Whether this call fails; errno is set when it does.
bool Refuse(Call call, int error) {
  Refusal& refusal = Current();
  std::lock_guard<std::mutex> hold(refusal.lock);
  // A call of another kind leaves before the script is touched, so it uses up no entry.
  if (refusal.call != call) return false;
  if (!refusal.always) {
    if (refusal.script.empty()) return false;
    // The script's number replaces the default error. With {0, EINTR} the first call passes, the
    // second fails with EINTR and the third finds the script empty and passes, which leaves one
    // refusal counted.
    error = refusal.script.front();
    refusal.script.pop_front();
    if (error == 0) return false;
  }
  ++refusal.refusals;
  errno = error;
  return true;
}

const PathWatchFunctions& System() { return SystemPathWatchFunctions(); }

int InotifyInit(int flags) { return Refuse(Call::kInotifyInit, EMFILE) ? -1 : System().InotifyInit(flags); }
int AddWatch(int fd, const char* path, uint32_t mask) {
  return Refuse(Call::kAddWatch, ENOSPC) ? -1 : System().AddWatch(fd, path, mask);
}
// No Call value stands for this one, so it passes through under every rule.
int RemoveWatch(int fd, int watch) { return System().RemoveWatch(fd, watch); }
int EventFd(unsigned int initial, int flags) {
  return Refuse(Call::kEventFd, EMFILE) ? -1 : System().EventFd(initial, flags);
}
int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return Refuse(Call::kPoll, ENOMEM) ? -1 : System().Poll(fds, count, timeoutMs);
}
ssize_t Read(int fd, void* buffer, size_t size) {
  return Refuse(Call::kRead, EIO) ? -1 : System().Read(fd, buffer, size);
}

int PidfdOpen(pid_t pid, unsigned int flags) {
  return Refuse(Call::kPidfdOpen, ENOSYS) ? -1 : System().PidfdOpen(pid, flags);
}

const PathWatchFunctions kRefusing = {InotifyInit, AddWatch, RemoveWatch, EventFd, Poll, Read, PidfdOpen};

void Install(Call call, bool always, const std::vector<int>& script) {
  Refusal& refusal = Current();
  {
    std::lock_guard<std::mutex> hold(refusal.lock);
    refusal.call = call;
    refusal.always = always;
    refusal.script.assign(script.begin(), script.end());
    refusal.refusals = 0;
  }
  // Installed after the rule is in place, so the first call through the table already meets the
  // new rule.
  SetPathWatchFunctions(&kRefusing);
}

}  // namespace

const RefusedPathWatchCall::Call RefusedPathWatchCall::kEveryCall[5] = {
    Call::kInotifyInit, Call::kEventFd, Call::kAddWatch, Call::kPoll, Call::kRead,
};

RefusedPathWatchCall::RefusedPathWatchCall(Call call) { Install(call, true, {}); }

RefusedPathWatchCall::RefusedPathWatchCall(Call call, const std::vector<int>& script) { Install(call, false, script); }

RefusedPathWatchCall::~RefusedPathWatchCall() { SetPathWatchFunctions(nullptr); }

int RefusedPathWatchCall::Refusals() const { return Current().refusals.load(); }

const char* RefusedPathWatchCall::Name(Call call) {
  switch (call) {
    case Call::kInotifyInit:
      return "InotifyInit";
    case Call::kEventFd:
      return "EventFd";
    case Call::kAddWatch:
      return "AddWatch";
    case Call::kPoll:
      return "Poll";
    case Call::kRead:
      return "Read";
    case Call::kPidfdOpen:
      return "PidfdOpen";
  }
  return "";
}

}  // namespace talmor::test
