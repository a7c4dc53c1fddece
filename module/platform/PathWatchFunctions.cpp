/*
 * Holds the current system call table and the polling loop built on it. The table is reached
 * through an atomic pointer that starts at the kernel's own, so a replacement takes effect at the
 * next lookup.
 */
#include "platform/PathWatchFunctions.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/ClockTime.h"

namespace {

// Through the system call itself: the C library's wrapper is younger than the call.
int PidfdOpen(pid_t pid, unsigned int flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }

const PathWatchFunctions kSystem = {inotify_init1, inotify_add_watch, inotify_rm_watch, eventfd, poll, read,
                                    PidfdOpen};

std::atomic<const PathWatchFunctions*> g_current{&kSystem};

}  // namespace

const PathWatchFunctions& PathWatchCalls() { return *g_current.load(); }

void SetPathWatchFunctions(const PathWatchFunctions* table) { g_current = table != nullptr ? table : &kSystem; }

const PathWatchFunctions& SystemPathWatchFunctions() { return kSystem; }

int PollUntil(pollfd* fds, nfds_t count, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    // Worked out again on each pass, so repeated signals cannot stretch the wait. The cap at
    // INT_MAX matters because a larger value could turn negative, which poll takes as no limit.
    const int timeout = deadline ? static_cast<int>(std::min<unsigned>(MsLeftUntil(*deadline), INT_MAX)) : -1;
    const int ready = PathWatchCalls().Poll(fds, count, timeout);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}
