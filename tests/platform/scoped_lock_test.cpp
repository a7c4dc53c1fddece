/*
 * Checks that ScopedLock gives back what it took, once, and nothing that it failed to take. A
 * result of 0 means taken and any other code means refused. Counting locks with adjustable answers
 * cover the rules first, then a CProcessMutex and a ThreadMutex show the same on real locks.
 * Guards sit in inner blocks where a test has to look at the lock after the guard has ended.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/CProcessMutex.h"
#include "platform/ScopedLock.h"
#include "platform/ThreadMutex.h"
#include "support/IpcTestNames.h"

namespace {

// Records every take and give-back; a take answers with the code it is told to.
struct CountingLock {
  unsigned long takeCode = 0;
  unsigned long giveCode = 0;
  int takes = 0;
  int gives = 0;
  unsigned long Lock() {
    ++takes;
    return takeCode;
  }
  unsigned long Unlock() {
    ++gives;
    return giveCode;
  }
};

// A pair with other names, taken through calls of its own.
struct Transaction {
  int depth = 0;
  // Answers 0 while the depth is above zero after the increment, so nested calls count as taken as
  // well.
  int Begin() { return ++depth > 0 ? 0 : 1; }
  void End() { --depth; }
};
// Passed as the second template argument, it replaces Lock and Unlock for a type that has neither.
// Take supplies the code and Give may return nothing.
struct BeginEndCalls {
  static int Take(Transaction& t) { return t.Begin(); }
  static void Give(Transaction& t) { t.End(); }
};

}  // namespace

TEST(ScopedLock, GivesBackExactlyWhatItTook) {
  struct Case {
    const char* name;
    unsigned long takeCode;
    bool unlockEarly;
    int gives;
  };
  const Case cases[] = {
      {"taken, given back at the end", 0, false, 1},
      {"taken, given back early and not again", 0, true, 1},
      {"not taken, never given back", 6, false, 0},
      {"not taken, an early give-back does nothing", 6, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingLock lock;
    lock.takeCode = c.takeCode;
    {
      ScopedLock<CountingLock> held(lock);
      EXPECT_EQ(held.Result(), c.takeCode);
      EXPECT_EQ(held.Held(), c.takeCode == 0);
      if (c.unlockEarly) held.Unlock();
    }
    EXPECT_EQ(lock.takes, 1);
    // Read after the guard has ended, so an early Unlock followed by a second give-back would show
    // as 2.
    EXPECT_EQ(lock.gives, c.gives);
  }
}

TEST(ScopedLock, EmptyAdoptedAndForgottenGuards) {
  CountingLock lock;
  {
    ScopedLock<CountingLock> none(static_cast<CountingLock*>(nullptr));
    EXPECT_EQ(none.Result(), 0u);  // no target counts as taken, with nothing to give back
    EXPECT_FALSE(none.Held());
  }
  EXPECT_EQ(lock.gives, 0);
  { ScopedLock<CountingLock> adopted(&lock, std::adopt_lock); }
  // An adopted lock counts as already held: the guard takes nothing and still gives it back at its
  // end.
  EXPECT_EQ(lock.takes, 0);
  EXPECT_EQ(lock.gives, 1);
  {
    ScopedLock<CountingLock> forgotten(lock);
    forgotten.Forget();
  }
  EXPECT_EQ(lock.takes, 1);
  // Still 1 from the adopted guard, so the forgotten one gave nothing back.
  EXPECT_EQ(lock.gives, 1);
}

TEST(ScopedLock, LockingAgainGivesBackTheFirstLockFirst) {
  CountingLock first;
  CountingLock second;
  ScopedLock<CountingLock> held;
  EXPECT_FALSE(held.Held());
  EXPECT_EQ(held.Lock(&first), 0u);
  second.takeCode = 4;
  // The first lock is given back even though the second is then refused with 4, which leaves the
  // guard empty.
  EXPECT_EQ(held.Lock(&second), 4u);
  EXPECT_EQ(first.gives, 1);
  EXPECT_FALSE(held.Held());
  second.takeCode = 0;
  second.giveCode = 5;
  EXPECT_EQ(held.Lock(&second), 0u);
  EXPECT_EQ(held.Unlock(), 5u);  // the give-back's own code
  EXPECT_EQ(held.Unlock(), 0u);  // nothing held any more
  // The refused take is not given back, so the two attempts on second lead to one give-back.
  EXPECT_EQ(second.gives, 1);
}

TEST(ScopedLock, TakesThroughCallsOfItsOwn) {
  Transaction transaction;
  {
    ScopedLock<Transaction, BeginEndCalls> outer(transaction);
    ScopedLock<Transaction, BeginEndCalls> inner(transaction);
    EXPECT_EQ(transaction.depth, 2);
  }
  // Both guards have ended, each with one End, which brings the depth from 2 back to 0.
  EXPECT_EQ(transaction.depth, 0);
}

TEST(ScopedLock, RealMutexesAreLetGoWhenTheScopeEnds) {
  const std::string name = talmor::test::UniqueIpcBase("Scoped") + "_mtx";
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name), kIpcOk);
  {
    ScopedLock<CProcessMutex> held(mutex);
    EXPECT_EQ(held.Result(), kIpcOk);
    EXPECT_TRUE(mutex.IsHeldByCaller());
  }
  EXPECT_FALSE(mutex.IsHeldByCaller());
  CProcessMutex::Remove(name);

  CProcessMutex closed;  // never opened: its lock cannot be taken, nor is it given back
  {
    ScopedLock<CProcessMutex> held(closed);
    EXPECT_NE(held.Result(), kIpcOk);
    EXPECT_FALSE(held.Held());
  }

  ThreadMutex threadMutex;  // its Lock returns nothing: always taken
  // Declared after the mutex and so destroyed first, while the mutex still exists.
  ScopedLock<ThreadMutex> held(threadMutex);
  EXPECT_EQ(held.Result(), 0u);
  EXPECT_TRUE(held.Held());
}
