#pragma once

#include <atomic>

#include "platform/PathWatchFunctions.h"

namespace talmor::test {

// For as long as it lives, one of the system calls behind PathWatcher fails as the kernel
// fails it where it cannot watch: no inotify instance or eventfd left (EMFILE), no watch
// left (ENOSPC), a wait or a read that breaks (ENOMEM, EIO). The others pass through.
class RefusedPathWatchCall {
 public:
  enum class Call { kInotifyInit, kEventFd, kAddWatch, kPoll, kRead };

  explicit RefusedPathWatchCall(Call call);
  ~RefusedPathWatchCall();
  RefusedPathWatchCall(const RefusedPathWatchCall&) = delete;
  RefusedPathWatchCall& operator=(const RefusedPathWatchCall&) = delete;

  // How often the call was refused so far.
  int Refusals() const;

  // Every call that can be refused, and the name of one, for tables of test cases.
  static const Call kEveryCall[5];
  static const char* Name(Call call);
};

}  // namespace talmor::test
