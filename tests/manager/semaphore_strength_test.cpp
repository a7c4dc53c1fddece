// The application's counting semaphore and the PIN strength checks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "CheckPassword.h"
#include "QMSemaphore.h"

namespace {

TEST(Semaphore, CountsWaitsAndPosts) {
  QMSemaphore sem;
  int value = 99;
  EXPECT_EQ(sem.Wait(), -1) << "not created yet";
  EXPECT_EQ(sem.GetValue(&value), -1);
  ASSERT_EQ(sem.Init(1), 0);
  EXPECT_EQ(sem.Init(1), -1) << "created once";
  EXPECT_EQ(sem.Wait(), 0);  // the first wait returns at once
  EXPECT_EQ(sem.GetValue(&value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(sem.TryWait(), -1) << "a second wait would block";

  // A thread blocked in the second wait goes on once the semaphore is posted.
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    sem.Wait();
    passed = true;
  });
  EXPECT_EQ(sem.Post(), 0);
  waiter.join();
  EXPECT_TRUE(passed);
  EXPECT_EQ(sem.GetValue(&value), 0);

  EXPECT_EQ(sem.Post(), 0);
  EXPECT_EQ(sem.Post(), 0);
  EXPECT_EQ(sem.GetValue(&value), 2);
  EXPECT_EQ(sem.TryWait(), 0);
  EXPECT_EQ(sem.Destroy(), 0);
  EXPECT_EQ(sem.GetValue(&value), -1);
  EXPECT_EQ(sem.Post(), -1);
}

TEST(PinStrength, Checks) {
  struct Case {
    std::string pin;
    bool sequential, duplicated, lessThree;
    int intensity;
  } cases[] = {
      {"1111", false, true, true, -6},
      {"112233", false, true, false, -6},
      {"1234", true, false, false, -7},
      {"fedcba", true, false, false, -7},
      {"7", true, false, true, -7},
      {"1212", false, false, true, -5},
      {"aab", false, false, true, -5},
      {"1357", false, false, false, 0},
      {"907153", false, false, false, 0},
      {"11223", false, false, false, 0},   // odd length: never pairs
      {"Zz\x80", false, false, false, 0},  // compared as signed bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSequentialPwd(c.pin.data(), c.pin.size()), c.sequential) << c.pin;
    EXPECT_EQ(IsDuplicatedPwd(c.pin.data(), c.pin.size()), c.duplicated) << c.pin;
    EXPECT_EQ(IsLessThreeDiffPwd(c.pin.data(), c.pin.size()), c.lessThree) << c.pin;
    EXPECT_EQ(IntensityCheck(c.pin.data(), c.pin.size()), c.intensity) << c.pin;
  }
  // 0x7F then 0x80: one more as unsigned bytes, but 127 then -128 as signed ones.
  EXPECT_FALSE(IsSequentialPwd("\x7f\x80", 2));
}

}  // namespace
