#pragma once

#include <sys/types.h>

#include "platform/UniqueFd.h"
#include "platform/WakeEvent.h"

// Sleeps until another process ends, without looking at it now and then: the kernel's
// descriptor of the process (pidfd_open) turns readable once the process has ended, by
// then the system has also undone its semaphore operations (what it held with undo at
// exit is free). Wake ends a wait from any thread.
//
// Where the system gives no such descriptor (a kernel before 5.3, a sandbox that refuses
// the call), Watch says so and Wait sleeps for its time alone: the caller then looks
// now and then instead.
class ProcessEndWatcher {
 public:
  enum class WaitResult {
    kEnded,     // the watched process has ended; nothing is watched any more
    kTimedOut,  // nothing came within the time
    kWoken,     // Wake was called
    kFailed,    // the wait itself failed (no wake descriptor, or poll refused): the caller
                // has to sleep some other way
  };

  ProcessEndWatcher() = default;
  ProcessEndWatcher(const ProcessEndWatcher&) = delete;
  ProcessEndWatcher& operator=(const ProcessEndWatcher&) = delete;

  // Watches the process pid in place of the one watched so far. False when it cannot be
  // watched (it has gone already, or the system refuses): then nothing is.
  bool Watch(pid_t pid);
  // Sleeps until the watched process has ended, Wake is called or timeoutMs have passed.
  WaitResult Wait(unsigned timeoutMs);
  // Ends another thread's Wait, or the next one, at once. Any thread, at any time.
  void Wake() { wake_.Wake(); }

 private:
  WakeEvent wake_;
  UniqueFd process_;
};
