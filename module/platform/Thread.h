#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class Thread;

// What a thread's entry function receives.
struct ThreadStartArg {
  Thread* thread;
  void* userValue;
};

using ThreadEntry = void* (*)(void*);
// Wakes the body so it ends by itself; true when it will.
using ThreadStopNotifier = bool (*)(void*);

// A thread with a stop request and a stop notifier. The body calls MarkStarted first and
// MarkFinished last. Unlike a detached thread, every started thread is joined before its
// Thread object goes away, so unloading the module never leaves a thread running in
// unmapped code.
class Thread {
 public:
  Thread() = default;
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // 0, or 1 when the thread cannot be created.
  int Start(ThreadEntry entry, ThreadStopNotifier stopNotifier, void* userValue);
  void Stop(uint32_t timeoutMs);
  bool WaitStopped(uint32_t timeoutMs);
  void Cancel();
  // Waits for the thread to end (no-op when none was started or it was joined already).
  void Join();
  // The same, waiting at most ms: false when the thread still runs by then (it stays
  // joinable, and this object must then outlive it).
  bool JoinWithin(unsigned ms);

  void MarkStarted();
  void MarkFinished(uint32_t exitCode);
  // Waits until the body has called MarkStarted (or MarkFinished). A process that forks
  // right after starting a thread must not copy it half way through its start, while the
  // thread library or an allocator may hold a lock the child would never see released.
  void WaitStarted();

  int GetThreadId(int* out) const;
  // Whether two thread handles name the same thread.
  static bool IsSameThread(pthread_t a, pthread_t b);
  // Kept for callers of the thread interface that expect it: does nothing.
  void Reserved() {}
  bool IsRunning() const { return running_.load(); }
  bool StopRequested() const { return stopRequested_.load(); }
  uint32_t ExitCode() const { return exitCode_.load(); }

 private:
  std::atomic<pthread_t> handle_{0};
  std::atomic<uint32_t> exitCode_{0xFFFFFFFFu};
  ThreadStopNotifier stopNotifier_ = nullptr;
  ThreadStartArg startArg_{this, nullptr};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};  // this run has reached MarkStarted or MarkFinished
  // The handle to join; kept apart from handle_, which the body clears when it ends.
  pthread_t joinHandle_{};
  bool joinable_ = false;
};
