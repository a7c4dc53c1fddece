#include "support/RefusedPathWatchCall.h"

#include <cerrno>

namespace talmor::test {

namespace {

using Call = RefusedPathWatchCall::Call;

std::atomic<Call> g_refused{Call::kInotifyInit};
std::atomic<int> g_refusals{0};

bool Refuse(Call call, int error) {
  if (g_refused.load() != call) return false;
  ++g_refusals;
  errno = error;
  return true;
}

const PathWatchFunctions& System() { return SystemPathWatchFunctions(); }

int InotifyInit(int flags) { return Refuse(Call::kInotifyInit, EMFILE) ? -1 : System().InotifyInit(flags); }
int AddWatch(int fd, const char* path, uint32_t mask) {
  return Refuse(Call::kAddWatch, ENOSPC) ? -1 : System().AddWatch(fd, path, mask);
}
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

const PathWatchFunctions kRefusing = {InotifyInit, AddWatch, RemoveWatch, EventFd, Poll, Read};

}  // namespace

const RefusedPathWatchCall::Call RefusedPathWatchCall::kEveryCall[5] = {
    Call::kInotifyInit, Call::kEventFd, Call::kAddWatch, Call::kPoll, Call::kRead,
};

RefusedPathWatchCall::RefusedPathWatchCall(Call call) {
  g_refused = call;
  g_refusals = 0;
  SetPathWatchFunctions(&kRefusing);
}

RefusedPathWatchCall::~RefusedPathWatchCall() { SetPathWatchFunctions(nullptr); }

int RefusedPathWatchCall::Refusals() const { return g_refusals.load(); }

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
  }
  return "";
}

}  // namespace talmor::test
