#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <string>

#include "platform/IpcResult.h"
#include "platform/ScopedLock.h"

// A named mutex shared by every thread of every process of the same user. It is a
// System V semaphore (0 free, 1 held), made with IPC_PRIVATE and found through the
// user's records (IpcObjectRegistry); taking it uses SEM_UNDO so the system releases it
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
  // Lock, waiting at most ms: 0, 4 when not open, kIpcTimedOut when still held by then,
  // 5 on failure.
  unsigned long LockWithin(unsigned ms);
  unsigned long Unlock();
  unsigned long Close();
  unsigned long Destroy();
  static unsigned long Remove(const std::string& name);

  bool IsOpen() const { return semId_ >= 0; }
  // The System V set behind the object; -1 while it is not open.
  int GetSetId() const { return semId_; }
  bool IsHeldByCaller() const;
  // The process that took or let go of the mutex last: while it is held, its holder (the
  // system keeps it, so this is true across processes). 0 when that process is not seen
  // from this one's pid namespace; -1 when not open or the set is gone.
  pid_t HolderPid() const;

 private:
  unsigned long Acquire(bool wait, const timespec* bound = nullptr);

  int semId_ = -1;
  std::string name_;
  std::atomic<pthread_t> owner_{0};
  std::atomic<unsigned long> count_{0};
};
