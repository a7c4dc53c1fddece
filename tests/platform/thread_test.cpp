/*
 * Runs a thread wrapper through start, stop, timed waits and join, using one shared loop body, and
 * checks the anonymous semaphore that body relies on. The body marks itself started, posts the
 * semaphore, then polls a flag until the notifier or the test raises it. Tests with a running
 * thread wait on that semaphore first, so their checks cannot race the start. Body lives on the
 * test's stack, so the loop has to end before the test returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/AnonSemaphore.h"
#include "platform/Thread.h"

namespace {

struct Body {
  std::atomic<bool> stop{false};
  AnonSemaphore started;
};

// MarkStarted comes before the post, so a test woken by the semaphore already finds IsRunning()
// true. The 7 is what the tests later read from ExitCode().
void* Loop(void* arg) {
  auto* start = static_cast<ThreadStartArg*>(arg);
  auto* body = static_cast<Body*>(start->userValue);
  start->thread->MarkStarted();
  body->started.Post();
  while (!body->stop.load()) usleep(1000);
  start->thread->MarkFinished(7);
  return nullptr;
}

bool WakeBody(void* user) {
  static_cast<Body*>(user)->stop = true;
  return true;
}

}  // namespace

TEST(Thread, StopWithNotifierWakesTheBodyAndJoins) {
  Body body;
  ASSERT_EQ(body.started.Open(), 0);
  Thread thread;
  ASSERT_EQ(thread.Start(Loop, WakeBody, &body), 0);
  ASSERT_EQ(body.started.Wait(), 0);
  EXPECT_TRUE(thread.IsRunning());
  thread.Stop(100000);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(body.stop.load());
  thread.Join();
  EXPECT_EQ(thread.ExitCode(), 7u);
  body.started.Close();
}

TEST(Thread, WaitStoppedWithoutLimitWaitsForTheBody) {
  Body body;
  ASSERT_EQ(body.started.Open(), 0);
  Thread thread;
  ASSERT_EQ(thread.Start(Loop, nullptr, &body), 0);
  ASSERT_EQ(body.started.Wait(), 0);
  // The flag is still down, so a limit of 0 has to report a thread that has not stopped.
  EXPECT_FALSE(thread.WaitStopped(0));
  body.stop = true;
  EXPECT_TRUE(thread.WaitStopped(0xFFFFFFFFu));
  EXPECT_EQ(thread.ExitCode(), 7u);
  body.started.Close();
}

TEST(Thread, NeverStartedThreadIsQuiet) {
  Thread thread;
  thread.Stop(10);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.WaitStopped(10));
  // Starts at -1 so that the 0 read back proves the call wrote it.
  int id = -1;
  EXPECT_EQ(thread.GetThreadId(nullptr), 2);
  EXPECT_EQ(thread.GetThreadId(&id), 0);
  EXPECT_EQ(id, 0);
}

// Handles compare by the thread they name; the reserved call leaves a running thread
// exactly as it was.
TEST(Thread, HandlesCompareByThreadAndTheReservedCallChangesNothing) {
  pthread_t other{};
  std::thread([&] { other = pthread_self(); }).join();
  EXPECT_TRUE(Thread::IsSameThread(pthread_self(), pthread_self()));
  EXPECT_FALSE(Thread::IsSameThread(pthread_self(), other));

  Body body;
  ASSERT_EQ(body.started.Open(), 0);
  Thread thread;
  ASSERT_EQ(thread.Start(Loop, WakeBody, &body), 0);
  ASSERT_EQ(body.started.Wait(), 0);
  int before = 0, after = 0;
  thread.GetThreadId(&before);
  thread.Reserved();
  thread.GetThreadId(&after);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.StopRequested());
  EXPECT_EQ(after, before);
  thread.Stop(100000);
  thread.Join();
  EXPECT_EQ(thread.ExitCode(), 7u);
  body.started.Close();
}

TEST(AnonSemaphore, CountsPostsAndTimesOut) {
  AnonSemaphore sem;
  ASSERT_EQ(sem.Open(), 0);
  EXPECT_EQ(sem.Post(), 0);
  EXPECT_EQ(sem.Post(), 0);
  EXPECT_EQ(sem.Wait(), 0);
  EXPECT_EQ(sem.TimedWait(10), 0);
  // Two posts were used up by the two waits above, so this third one runs out of time and answers
  // 4.
  EXPECT_EQ(sem.TimedWait(10), 4);
  sem.Close();
  AnonSemaphore closed;
  EXPECT_EQ(closed.Wait(), 4);
}
