#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace talmor::test {

// A simulated token as the kill checks drive it: a write of one byte twice at the start
// of a file anyone may write, a read of those two bytes, and the token's fault text.
struct WriteProbe {
  std::function<std::vector<uint8_t>(uint8_t value)> write;  // the whole answer
  std::function<std::vector<uint8_t>()> read;                // the two bytes and the status word
  std::function<bool(const std::string& text)> arm;          // as FaultInjector::AddFromText reads it
};

// The store's tables kill a process at the K-th write from now: before the token runs the
// write (it is refused with 65 81 and not made) or after (its own answer follows), and the
// process has ended by the time the answer comes. Returns the two processes' numbers.
inline std::pair<pid_t, pid_t> ExpectWritesKillProcesses(const WriteProbe& token) {
  const std::vector<uint8_t> ok = {0x90, 0x00};
  const auto sleeper = [] {
    for (;;) pause();
    return 0;
  };
  ChildProcess before(sleeper);
  EXPECT_TRUE(token.arm("write 2 kill " + std::to_string(before.Pid())));
  EXPECT_EQ(token.write(0x11), ok);
  EXPECT_EQ(before.WaitWithin(0), -1) << "the first write kills nobody";
  EXPECT_EQ(token.write(0x22), (std::vector<uint8_t>{0x65, 0x81}));
  EXPECT_EQ(before.WaitWithin(0), 128 + SIGKILL) << "ended before the answer";
  EXPECT_EQ(token.read(), (std::vector<uint8_t>{0x11, 0x11, 0x90, 0x00})) << "the write was not made";

  ChildProcess after(sleeper);
  EXPECT_TRUE(token.arm("write 1 kill-after " + std::to_string(after.Pid())));
  EXPECT_EQ(token.write(0x33), ok) << "the write's own answer";
  EXPECT_EQ(after.WaitWithin(0), 128 + SIGKILL);
  EXPECT_EQ(token.read(), (std::vector<uint8_t>{0x33, 0x33, 0x90, 0x00})) << "the write was made";
  return {before.Pid(), after.Pid()};
}

}  // namespace talmor::test
