#pragma once

#include <vector>

#include "platform/PathWatchFunctions.h"

namespace talmor::test {

// For as long as it lives, one of the system calls behind the watchers fails as the
// kernel fails it where it cannot watch: no inotify instance or eventfd left (EMFILE), no
// watch left (ENOSPC), a wait or a read that breaks (ENOMEM, EIO), no process
// descriptors (ENOSYS: a kernel before 5.3). The others pass through.
class RefusedPathWatchCall {
 public:
  enum class Call { kInotifyInit, kEventFd, kAddWatch, kPoll, kRead, kPidfdOpen };

  // Every call of that kind fails.
  explicit RefusedPathWatchCall(Call call);
  // The next calls of that kind answer from the script, one entry each: an error number
  // fails the call with it, 0 lets it through. The calls after the script pass.
  RefusedPathWatchCall(Call call, const std::vector<int>& script);
  ~RefusedPathWatchCall();
  RefusedPathWatchCall(const RefusedPathWatchCall&) = delete;
  RefusedPathWatchCall& operator=(const RefusedPathWatchCall&) = delete;

  // How often the call was refused so far.
  int Refusals() const;

  // Every call behind PathWatcher, and the name of any call, for tables of test cases.
  static const Call kEveryCall[5];
  static const char* Name(Call call);
};

}  // namespace talmor::test
