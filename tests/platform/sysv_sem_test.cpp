// Plain System V semaphores by name and the counters kept under a named mutex, between
// real processes; the kernel's own account of each set (semctl) is the oracle.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/CProcessMutex.h"
#include "platform/SysVSem.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/IpcTestNames.h"

using talmor::test::ChildProcess;
using talmor::test::Eventually;

namespace {

class SysVSemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = talmor::test::UniqueIpcBase("Sem") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    for (const std::string& name : made_) CProcessMutex::Remove(name);
  }
  std::string Name(const std::string& suffix) {
    made_.push_back(base_ + suffix);
    return made_.back();
  }

  std::string base_;
  std::vector<std::string> made_;
};

int Value(int id) { return semctl(id, 0, GETVAL); }

// A counter that forked children share with the test.
long* SharedCounter() {
  void* page = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<long*>(page);
}

}  // namespace

// A wait in another process blocks until a post; what a process posted or took is given
// back by the system when it exits.
TEST_F(SysVSemTest, CountsBetweenProcessesAndIsUndoneAtExit) {
  const std::string name = Name("count");
  const int id = SysVSemCreate(name);
  ASSERT_GE(id, 0);
  EXPECT_EQ(Value(id), 0);
  ChildProcess child([&] {
    const int mine = SysVSemOpen(name);
    if (mine != id) return 1;
    if (SysVSemWait(mine) != 0 || SysVSemWait(mine) != 0) return 2;
    return SysVSemClose(mine) == 0 ? 0 : 3;
  });
  // The child waits for an increase before anything was posted.
  ASSERT_TRUE(Eventually([&] { return semctl(id, 0, GETNCNT) == 1; }));
  EXPECT_EQ(SysVSemPost(id), 0u);
  EXPECT_EQ(SysVSemPost(id), 0u);
  EXPECT_EQ(child.Wait(), 0);
  // The child's two takes went with it; the test's own posts stay until it exits.
  EXPECT_EQ(Value(id), 2);
  const int ids[] = {id, id};
  EXPECT_EQ(SysVSemWaitAll(ids, 2), 0u);
  EXPECT_EQ(Value(id), 0);
}

TEST_F(SysVSemTest, RefusesWhatItCannotDoAndStopsAtTheFirstFailure) {
  const std::string name = Name("codes");
  const int id = SysVSemCreate(name);
  ASSERT_GE(id, 0);
  // Private to the user, as every cross-process object of the module.
  semid_ds info{};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
  EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(info.sem_perm.uid, geteuid());

  EXPECT_EQ(SysVSemCreate(name), -1);  // exists already
  EXPECT_EQ(SysVSemOpen(name + "-none"), -1);
  EXPECT_EQ(SysVSemCreate(""), -1);
  EXPECT_EQ(SysVSemOpen(""), -1);
  EXPECT_EQ(SysVSemClose(id), 0u);
  EXPECT_EQ(SysVSemOpen(name), id);  // closing left the set in place

  const int gone = SysVSemCreate(Name("gone"));
  ASSERT_GE(gone, 0);
  EXPECT_EQ(SysVSemRemove(gone), 0u);
  EXPECT_EQ(SysVSemRemove(gone), 5u);
  EXPECT_EQ(SysVSemRemove(-1), 0u);
  EXPECT_EQ(SysVSemPost(gone), 5u);
  EXPECT_EQ(SysVSemWait(gone), 5u);

  ASSERT_EQ(SysVSemPost(id), 0u);
  const int ids[] = {id, gone, id};
  EXPECT_EQ(SysVSemWaitAll(ids, 3), 5u);
  EXPECT_EQ(Value(id), 0);  // the first was taken, the third never reached
  EXPECT_EQ(SysVSemWaitAll(nullptr, 1), 3u);
  EXPECT_EQ(SysVSemWaitAll(nullptr, 0), 0u);
}

// The counter changes only under the named mutex: while someone else holds it the change
// waits, and processes that count at the same time lose nothing.
TEST_F(SysVSemTest, LockedCountersChangeOnlyUnderTheNamedMutex) {
  const std::string name = Name("counter");
  long* counter = SharedCounter();
  ASSERT_NE(counter, nullptr);
  *counter = 0;

  CProcessMutex held;
  ASSERT_EQ(held.OpenOrCreate(name), kIpcOk);
  ASSERT_EQ(held.Lock(), kIpcOk);
  ChildProcess blocked([&] { return ProcessLockedIncrement(name, counter) ? 0 : 1; });
  // The child waits for the mutex to come free; the counter is untouched meanwhile.
  ASSERT_TRUE(Eventually([&] { return semctl(held.GetSetId(), 0, GETZCNT) == 1; }));
  EXPECT_EQ(*counter, 0);
  held.Unlock();
  EXPECT_EQ(blocked.Wait(), 0);
  EXPECT_EQ(*counter, 1);

  constexpr int kRounds = 400;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 4; ++i) {
    const bool up = i != 0;
    children.push_back(std::make_unique<ChildProcess>([&, up] {
      for (int n = 0; n < kRounds; ++n) {
        if (!(up ? ProcessLockedIncrement(name, counter) : ProcessLockedDecrement(name, counter))) return 1;
      }
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(*counter, 1 + 2 * kRounds);

  EXPECT_FALSE(ProcessLockedIncrement(name, nullptr));
  EXPECT_FALSE(ProcessLockedDecrement("", counter));
  EXPECT_EQ(*counter, 1 + 2 * kRounds);
  munmap(counter, sizeof(long));
}
