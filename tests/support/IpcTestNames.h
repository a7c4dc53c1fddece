#pragma once

#include <unistd.h>

#include <string>

#include "platform/CProcessMutex.h"
#include "platform/CShareMem.h"

namespace talmor::test {

// A name prefix of this test process's own, so parallel test programs never share
// cross-process objects and each can remove what it made.
inline std::string UniqueIpcBase(const char* tag) {
  return std::string("TalmorTest") + tag + std::to_string(getpid());
}

// The system's id of the user's semaphore set or segment of that name, as the user's
// records give it; -1 when there is none.
inline int RecordedSemaphoreSet(const std::string& name) {
  CProcessMutex set;
  const int id = set.Open(name) == kIpcOk ? set.GetSetId() : -1;
  set.Close();
  return id;
}
inline int RecordedSegment(const std::string& name) {
  CShareMem segment;
  return segment.Open(name) == kIpcOk ? segment.GetId() : -1;
}

}  // namespace talmor::test
