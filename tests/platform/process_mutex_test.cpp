/*
 * Checks CProcessMutex against a real System V semaphore set, from one thread, from two threads
 * and from two processes. The fixture creates a fresh set for each test, and child processes open
 * that set by name on an object of their own. Signals put the steps of parent and child in order,
 * and short sleeps leave time for a blocking call to begin. Some tests go past the class and use
 * semctl to read or change the set directly.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/CProcessMutex.h"
#include "support/ChildProcess.h"
#include "support/IpcTestNames.h"

using talmor::test::ChildProcess;
using talmor::test::Signal;

class ProcessMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the set's name, so no two tests of this fixture share a
    // set.
    name_ = talmor::test::UniqueIpcBase("Mtx") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(mutex_.Create(name_), kIpcOk);
  }
  // Removal goes by name, so it also suits the test that has already destroyed the set; the
  // kIpcMissing it then returns is ignored.
  void TearDown() override { CProcessMutex::Remove(name_); }

  std::string name_;
  CProcessMutex mutex_;
};

TEST_F(ProcessMutexTest, RecursiveForItsOwner) {
  ASSERT_EQ(mutex_.Lock(), kIpcOk);
  ASSERT_EQ(mutex_.Lock(), kIpcOk);
  EXPECT_EQ(mutex_.Unlock(), kIpcOk);
  EXPECT_TRUE(mutex_.IsHeldByCaller());
  EXPECT_EQ(mutex_.Unlock(), kIpcOk);
  EXPECT_FALSE(mutex_.IsHeldByCaller());
  EXPECT_EQ(mutex_.Unlock(), kIpcOk);  // a third unlock changes nothing
  EXPECT_EQ(mutex_.TryLock(), kIpcOk);
  EXPECT_EQ(mutex_.Unlock(), kIpcOk);
}

TEST_F(ProcessMutexTest, OtherThreadsAreExcludedAndCannotUnlock) {
  ASSERT_EQ(mutex_.Lock(), kIpcOk);
  std::thread other([&] {
    // The code is kIpcOk whether or not anything was released, so the proof is the owner's
    // IsHeldByCaller after the join.
    EXPECT_EQ(mutex_.Unlock(), kIpcOk);  // not the owner: no effect
    EXPECT_EQ(mutex_.TryLock(), kIpcSystemError);
  });
  other.join();
  EXPECT_TRUE(mutex_.IsHeldByCaller());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(mutex_.Lock(), kIpcOk);
    got = true;
    mutex_.Unlock();
  });
  // Gives the waiter time to reach Lock; without it, got could be false just because the thread
  // had not run yet.
  usleep(100000);
  EXPECT_FALSE(got.load());
  mutex_.Unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(ProcessMutexTest, ExcludesAnotherProcess) {
  Signal childHolds, parentTried;
  ChildProcess child([&] {
    CProcessMutex m;
    if (m.Open(name_) != kIpcOk || m.Lock() != kIpcOk) return 1;
    childHolds.Raise();
    // The child holds on until the parent's TryLock has failed, then 100 ms more, so that the
    // parent's Lock has to wait.
    parentTried.WaitFor(10000);
    usleep(100000);
    return m.Unlock() == kIpcOk ? 0 : 2;
  });
  ASSERT_TRUE(childHolds.WaitFor(10000));
  EXPECT_EQ(mutex_.TryLock(), kIpcSystemError);
  parentTried.Raise();
  EXPECT_EQ(mutex_.Lock(), kIpcOk);  // blocks until the child lets go
  EXPECT_EQ(child.Wait(), 0);
  mutex_.Unlock();
}

// Every process can tell which process holds the mutex (a waiter watches it to learn
// when it ends).
TEST_F(ProcessMutexTest, KilledHolderReleasesIt) {
  Signal childHolds;
  ChildProcess child([&] {
    CProcessMutex m;
    if (m.Open(name_) != kIpcOk || m.Lock() != kIpcOk) return 1;
    childHolds.Raise();
    // The child sleeps here until it is killed, so no unlock of its own ever runs.
    pause();
    return 0;
  });
  ASSERT_TRUE(childHolds.WaitFor(10000));
  EXPECT_EQ(mutex_.TryLock(), kIpcSystemError);
  EXPECT_EQ(mutex_.HolderPid(), child.Pid());
  child.Kill();
  child.Wait();
  EXPECT_EQ(mutex_.Lock(), kIpcOk);
  EXPECT_EQ(mutex_.HolderPid(), getpid());
  mutex_.Unlock();
}

TEST_F(ProcessMutexTest, ResultCodes) {
  CProcessMutex unopened;
  EXPECT_EQ(unopened.Lock(), kIpcNotOpen);
  EXPECT_EQ(unopened.Unlock(), kIpcNotOpen);
  CProcessMutex second;
  EXPECT_EQ(second.Create(name_), kIpcExists);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.Open(name_ + "-none"), kIpcMissing);
  EXPECT_EQ(second.Create(""), kIpcBadName);
  EXPECT_EQ(second.Open(""), kIpcBadName);
  EXPECT_EQ(CProcessMutex::Remove(""), kIpcBadName);
  EXPECT_EQ(CProcessMutex::Remove(name_ + "-none"), kIpcMissing);
  EXPECT_EQ(second.Open(name_), kIpcOk);
}

TEST_F(ProcessMutexTest, PrivateToTheUser) {
  const int id = mutex_.GetSetId();
  ASSERT_GE(id, 0);
  semid_ds info{};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
  EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(info.sem_perm.uid, geteuid());
}

TEST_F(ProcessMutexTest, DestroyRemovesTheSet) {
  CProcessMutex other;
  ASSERT_EQ(other.Open(name_), kIpcOk);
  ASSERT_EQ(mutex_.Destroy(), kIpcOk);
  CProcessMutex again;
  EXPECT_EQ(again.Open(name_), kIpcMissing);
  EXPECT_EQ(other.HolderPid(), -1);  // the set it had is gone
  EXPECT_EQ(again.HolderPid(), -1);  // never opened
}

// A set reset to zero while held (by hand, or by a tool clearing stale sets) leaves the
// holder nothing to release: its unlock returns at once and the mutex works on.
TEST_F(ProcessMutexTest, UnlockAfterTheSetWasResetReturnsAndTheMutexWorksOn) {
  const int id = mutex_.GetSetId();
  ASSERT_GE(id, 0);
  ASSERT_EQ(mutex_.Lock(), kIpcOk);
  // SETALL reads one unsigned short per semaphore, so one variable serves a set of one.
  unsigned short zero = 0;
  ASSERT_EQ(semctl(id, 0, SETALL, &zero), 0);
  EXPECT_EQ(mutex_.Unlock(), kIpcOk);
  EXPECT_FALSE(mutex_.IsHeldByCaller());
  EXPECT_EQ(semctl(id, 0, GETVAL), 0);
  ASSERT_EQ(mutex_.TryLock(), kIpcOk);
  // The value counts up when taken: 0 is free and 1 is held, which is why a reset to zero frees
  // the mutex.
  EXPECT_EQ(semctl(id, 0, GETVAL), 1);
  EXPECT_EQ(mutex_.Unlock(), kIpcOk);
  EXPECT_EQ(semctl(id, 0, GETVAL), 0);
}
