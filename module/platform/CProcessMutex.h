#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "platform/IpcResult.h"
#include "platform/ScopedLock.h"

// A named mutex shared by every thread of every process of the same user. It is a
// System V semaphore (0 free, 1 held) under the first key of the name (NameToIpcKeys)
// that no other user's set holds; taking it uses SEM_UNDO so the system releases it
// when the holding process dies. Recursive for the owning thread. The set outlives the
// processes until Destroy or Remove.
class CProcessMutex {
 public:
  CProcessMutex() = default;
  virtual ~CProcessMutex();
  CProcessMutex(const CProcessMutex&) = delete;
  CProcessMutex& operator=(const CProcessMutex&) = delete;

  unsigned long Create(const std::string& name);
  unsigned long Open(const std::string& name);
  // Open, else create: what every user of a named mutex does.
  unsigned long OpenOrCreate(const std::string& name);
  unsigned long Lock();
  unsigned long TryLock();
  unsigned long Unlock();
  unsigned long Close();
  unsigned long Destroy();
  static unsigned long Remove(const std::string& name);

  bool IsOpen() const { return semId_ >= 0; }
  // The System V set behind the object; -1 while it is not open.
  int GetSetId() const { return semId_; }
  bool IsHeldByCaller() const;

 private:
  unsigned long Acquire(bool wait);

  int semId_ = -1;
  std::atomic<pthread_t> owner_{0};
  std::atomic<unsigned long> count_{0};
};
