/*
 * A pthread is paired with atomic flags that its body sets through MarkStarted and MarkFinished
 * and that other threads read. Stop asks the body to end or cancels it, while Join and JoinWithin
 * do the actual reclaiming, so destruction runs Stop and then Join.
 */
#include "platform/Thread.h"

#include <unistd.h>

#include <cerrno>

#include "platform/ClockTime.h"

Thread::~Thread() {
  Stop(100000);
  Join();
}

int Thread::Start(ThreadEntry entry, ThreadStopNotifier stopNotifier, void* userValue) {
  Join();  // a finished earlier run of this object
  running_ = false;
  started_ = false;
  stopNotifier_ = stopNotifier;
  // Filled in before pthread_create because the new thread may read it at once. The body gets a
  // pointer into this object, which must therefore outlive it.
  startArg_ = ThreadStartArg{this, userValue};
  pthread_t handle;
  if (pthread_create(&handle, nullptr, entry, &startArg_) != 0) {
    running_ = false;
    // Lets WaitStarted return after a failed start, when no body will ever set the flag.
    started_ = true;
    return 1;
  }
  handle_ = handle;
  joinHandle_ = handle;
  joinable_ = true;
  return 0;
}

void Thread::Stop(uint32_t timeoutMs) {
  if (!IsRunning()) return;
  stopRequested_ = true;
  if (stopNotifier_ != nullptr) {
    // Cancel has no effect once running_ is false, so it comes before the flag is cleared. This
    // path does not wait for the body; Join does.
    if (!stopNotifier_(startArg_.userValue)) Cancel();
    running_ = false;
    return;
  }
  if (!WaitStopped(timeoutMs)) Cancel();
}

namespace {

int64_t NowMs() {
  ClockTime now{};
  GetClockTime(&now, 1);
  return now.seconds * 1000 + now.nanoseconds / 1000000;
}

}  // namespace

bool Thread::WaitStopped(uint32_t timeoutMs) {
  if (!IsRunning()) return true;
  const bool unlimited = timeoutMs == 0xFFFFFFFFu;
  const int64_t deadline = NowMs() + timeoutMs;
  // The flag is polled in 50 ms steps, and even a timeout of 0 sleeps once.
  usleep(50000);
  while (IsRunning() && (unlimited || NowMs() < deadline)) usleep(50000);
  return !IsRunning();
}

void Thread::Cancel() {
  const pthread_t handle = handle_.load();
  if (IsRunning() && handle != 0) pthread_cancel(handle);
}

void Thread::Join() {
  // A thread cannot join itself; called from the body, this returns with the thread still
  // joinable.
  if (!joinable_ || pthread_equal(joinHandle_, pthread_self())) return;
  pthread_join(joinHandle_, nullptr);
  joinable_ = false;
}

bool Thread::JoinWithin(unsigned ms) {
  if (!joinable_ || pthread_equal(joinHandle_, pthread_self())) return true;
  // An absolute deadline, so a retry after EINTR does not extend the wait.
  const timespec deadline = ClockDeadline(CLOCK_MONOTONIC, ms);
  int rc;
  do {
    rc = pthread_clockjoin_np(joinHandle_, nullptr, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  if (rc != 0) return false;
  joinable_ = false;
  return true;
}

void Thread::MarkStarted() {
  exitCode_ = 0;
  stopRequested_ = false;
  running_ = true;
  started_ = true;
  started_.notify_all();
}

void Thread::WaitStarted() { started_.wait(false); }

void Thread::MarkFinished(uint32_t exitCode) {
  // Stored before running_ is cleared, so whoever sees the thread stopped reads its final code.
  exitCode_ = exitCode;
  running_ = false;
  handle_ = 0;
  started_ = true;
  started_.notify_all();
}

int Thread::GetThreadId(int* out) const {
  if (out == nullptr) return 2;
  *out = static_cast<int>(handle_.load());
  return 0;
}

bool Thread::IsSameThread(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }
