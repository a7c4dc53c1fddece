/*
 * Waits in one poll on the wake descriptor and, while a process is watched, on that process's
 * descriptor too.
 */
#include "platform/ProcessEndWatcher.h"

#include <poll.h>

#include <chrono>

#include "platform/PathWatchFunctions.h"

bool ProcessEndWatcher::Watch(pid_t pid) {
  process_.Reset(pid > 0 ? PathWatchCalls().PidfdOpen(pid, 0) : -1);
  return process_.Valid();
}

ProcessEndWatcher::WaitResult ProcessEndWatcher::Wait(unsigned timeoutMs) {
  if (!wake_.Valid()) return WaitResult::kFailed;  // a sleep nobody could end
  pollfd fds[2] = {{wake_.Fd(), POLLIN, 0}, {process_.Get(), POLLIN, 0}};
  // The wake descriptor comes first, so a count of 1 leaves out only the process.
  const nfds_t count = process_.Valid() ? 2 : 1;
  const int ready = PollUntil(fds, count, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  if (ready < 0) return WaitResult::kFailed;
  if (ready == 0) return WaitResult::kTimedOut;
  // If both are ready the wake wins; process_ stays set, so the next Wait reports the end.
  if (fds[0].revents != 0) {
    wake_.Clear();
    return WaitResult::kWoken;
  }
  // Kept, it would stay readable and end every later Wait at once.
  process_.Reset();  // readable (or broken, which says no more): the process is gone
  return WaitResult::kEnded;
}
