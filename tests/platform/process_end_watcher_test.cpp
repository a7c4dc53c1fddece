// The sleep until another process ends, on real processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "platform/ProcessEndWatcher.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/RefusedPathWatchCall.h"

using talmor::test::ChildProcess;
using talmor::test::RefusedPathWatchCall;
using talmor::test::Signal;
using Result = ProcessEndWatcher::WaitResult;

namespace {

constexpr unsigned kPatienceMs = talmor::test::kPatienceMs;
// How long a wait that nothing should end is given to show that nothing does.
constexpr unsigned kQuietMs = 300;

// A process that lives until told to end (or is killed).
class LivingProcess {
 public:
  LivingProcess()
      : process_([this] {
          end_.WaitFor(60000);
          return 0;
        }) {}
  void End() { end_.Raise(); }
  ChildProcess& Process() { return process_; }

 private:
  Signal end_;
  ChildProcess process_;
};

}  // namespace

// Whether it exits or is killed (and not yet reaped by its parent), its end ends the
// wait; nothing is watched after that.
TEST(ProcessEndWatcher, TheEndOfTheWatchedProcessEndsTheWait) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    LivingProcess other;
    ProcessEndWatcher watcher;
    ASSERT_TRUE(watcher.Watch(other.Process().Pid()));
    EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);
    auto waiting = std::async(std::launch::async, [&] { return watcher.Wait(kPatienceMs); });
    if (killed) {
      kill(other.Process().Pid(), SIGKILL);
    } else {
      other.End();
    }
    EXPECT_EQ(waiting.get(), Result::kEnded);
    EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);
    other.Process().Wait();
  }
}

// Wake ends a wait that has begun, or the next one; it is used up by the wait it ends.
TEST(ProcessEndWatcher, WakeEndsTheCurrentOrTheNextWait) {
  LivingProcess other;
  ProcessEndWatcher watcher;
  ASSERT_TRUE(watcher.Watch(other.Process().Pid()));
  auto waiting = std::async(std::launch::async, [&] { return watcher.Wait(kPatienceMs); });
  usleep(50000);
  watcher.Wake();
  EXPECT_EQ(waiting.get(), Result::kWoken);
  watcher.Wake();
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kWoken);
  EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);
  other.End();
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kEnded);
}

// A process that has gone, or a system without process descriptors: nothing is watched,
// and a wait sleeps for its time alone (still woken by Wake).
TEST(ProcessEndWatcher, WhatCannotBeWatchedLeavesASleepForTheTime) {
  ChildProcess gone([] { return 0; });
  const pid_t pid = gone.Pid();
  gone.Wait();
  ProcessEndWatcher watcher;
  EXPECT_FALSE(watcher.Watch(pid));
  EXPECT_FALSE(watcher.Watch(0));
  EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);

  LivingProcess other;
  {
    RefusedPathWatchCall refused(RefusedPathWatchCall::Call::kPidfdOpen);
    EXPECT_FALSE(watcher.Watch(other.Process().Pid()));
    EXPECT_EQ(refused.Refusals(), 1);
  }
  other.End();
  other.Process().Wait();
  EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);  // its end goes unseen
  watcher.Wake();
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kWoken);
}

// Without a wake descriptor, or when poll fails, the wait fails at once: the caller then
// sleeps in a way of its own.
TEST(ProcessEndWatcher, AWaitThatCannotBeMadeFails) {
  LivingProcess other;
  for (const auto call : {RefusedPathWatchCall::Call::kEventFd, RefusedPathWatchCall::Call::kPoll}) {
    SCOPED_TRACE(RefusedPathWatchCall::Name(call));
    RefusedPathWatchCall refused(call);
    ProcessEndWatcher watcher;
    ASSERT_TRUE(watcher.Watch(other.Process().Pid()));
    EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kFailed);
    EXPECT_GE(refused.Refusals(), 1);
  }
  other.End();
}
