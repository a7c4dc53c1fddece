#pragma once

#include <unistd.h>

#include <string>

namespace talmor::test {

// A name prefix of this test process's own, so parallel test programs never share
// cross-process objects and each can remove what it made.
inline std::string UniqueIpcBase(const char* tag) {
  return std::string("TalmorTest") + tag + std::to_string(getpid());
}

}  // namespace talmor::test
