/*
 * Semaphore sets are found or made through a temporary CProcessMutex, from which only the set
 * identifier is kept; posts and waits then work on that identifier through one semop helper. The
 * two counter functions instead hold a named CProcessMutex while they change a number in the
 * caller's memory.
 */
#include "platform/SysVSem.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "platform/CProcessMutex.h"
#include "platform/IpcResult.h"

namespace {

unsigned long AddToSet(int setId, short delta) {
  // A delta of -1 sleeps while the value is 0. SEM_UNDO reverses the change at process exit, so a
  // post lasts only as long as the process that made it.
  sembuf op = {0, delta, SEM_UNDO};
  int rc;
  do {
    rc = semop(setId, &op, 1);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? kIpcOk : kIpcSystemError;
}

// The set a mutex object found or made, handed over: the object forgets it, the set stays.
int TakeSetOf(CProcessMutex& mutex) {
  const int id = mutex.GetSetId();
  mutex.Close();
  return id;
}

bool AddUnderLock(const std::string& mutexName, long* counter, long delta) {
  if (counter == nullptr) return false;
  CProcessMutex mutex;
  if (mutex.OpenOrCreate(mutexName) != kIpcOk) return false;
  // Declared after the mutex and therefore destroyed before it, so the lock is given back while
  // its target still exists.
  ScopedLock<CProcessMutex> held(mutex);
  if (held.Result() != kIpcOk) return false;
  *counter += delta;
  // Unlocked by hand so that a failure reaches the caller; the counter has already changed by
  // then, even though the result is false.
  return held.Unlock() == kIpcOk;
}

}  // namespace

int SysVSemCreate(const std::string& name) {
  CProcessMutex set;
  if (set.Create(name) != kIpcOk) return -1;
  return TakeSetOf(set);
}

int SysVSemOpen(const std::string& name) {
  CProcessMutex set;
  if (set.Open(name) != kIpcOk) return -1;
  return TakeSetOf(set);
}

unsigned long SysVSemRemove(int setId) {
  if (setId == -1) return kIpcOk;
  return semctl(setId, 0, IPC_RMID) == 0 ? kIpcOk : kIpcSystemError;
}

unsigned long SysVSemClose(int) { return kIpcOk; }

unsigned long SysVSemPost(int setId) { return AddToSet(setId, 1); }

unsigned long SysVSemWait(int setId) { return AddToSet(setId, -1); }

unsigned long SysVSemWaitAll(const int* setIds, int count) {
  if (setIds == nullptr && count > 0) return kIpcBadName;
  // Taken one by one, not as a unit: if the second wait fails, the 1 taken from the first set is
  // not put back.
  for (int i = 0; i < count; ++i) {
    if (SysVSemWait(setIds[i]) != kIpcOk) return kIpcSystemError;
  }
  return kIpcOk;
}

bool ProcessLockedIncrement(const std::string& mutexName, long* counter) {
  return AddUnderLock(mutexName, counter, 1);
}

bool ProcessLockedDecrement(const std::string& mutexName, long* counter) {
  return AddUnderLock(mutexName, counter, -1);
}
