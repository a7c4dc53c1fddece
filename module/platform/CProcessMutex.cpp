#include "platform/CProcessMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "platform/IpcObjectRegistry.h"

namespace {

// Sets are private to the user: made with IPC_PRIVATE and 0600 and found through the
// user's records, never through a key another user could claim.
constexpr int kPermissions = 0600;

bool StatSet(int id, IpcObjectStamp* stamp) {
  semid_ds info{};
  if (semctl(id, 0, IPC_STAT, &info) != 0) return false;
  if (!IpcOwnedByUs(info.sem_perm.uid, info.sem_perm.cuid) || (info.sem_perm.mode & 0777) != kPermissions) return false;
  stamp->made = info.sem_ctime;  // set at creation; nothing here changes it later
  stamp->creator = 0;
  return true;
}

// A new set's value is 0 (the system clears it), so it is ready once it is recorded.
const IpcObjectKind kSetKind{"sem", StatSet, [] { return semget(IPC_PRIVATE, 1, IPC_CREAT | kPermissions); },
                             [](int id) { semctl(id, 0, IPC_RMID); }};

// A wait that a signal interrupts goes on (with the bound as given: a signal storm can
// only lengthen it by its own length).
int SemOpRetrying(int semId, sembuf* ops, size_t count, const timespec* bound = nullptr) {
  int rc;
  do {
    rc = semtimedop(semId, ops, count, bound);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

CProcessMutex::~CProcessMutex() {
  if (IsOpen()) Close();
}

unsigned long CProcessMutex::Create(const std::string& name) {
  int id = -1;
  const unsigned long rc = CreateIpcObject(kSetKind, name, &id);
  if (rc != kIpcOk) return rc;
  semId_ = id;
  name_ = name;
  return kIpcOk;
}

unsigned long CProcessMutex::Open(const std::string& name) {
  if (IsOpen()) return kIpcOk;
  if (name.empty()) return kIpcBadName;
  const int id = FindIpcObject(kSetKind, name);
  if (id < 0) return kIpcMissing;
  semId_ = id;
  name_ = name;
  return kIpcOk;
}

unsigned long CProcessMutex::OpenOrCreate(const std::string& name) {
  const unsigned long opened = Open(name);
  if (opened != kIpcMissing) return opened;
  const unsigned long created = Create(name);
  // Another process may have created it between our two calls.
  return created == kIpcExists ? Open(name) : created;
}

bool CProcessMutex::IsHeldByCaller() const {
  return count_ > 0 && pthread_equal(owner_.load(), pthread_self());
}

pid_t CProcessMutex::HolderPid() const {
  if (!IsOpen()) return -1;
  const int pid = semctl(semId_, 0, GETPID);
  return pid < 0 ? -1 : static_cast<pid_t>(pid);
}

unsigned long CProcessMutex::Acquire(bool wait, const timespec* bound) {
  if (!IsOpen()) return kIpcNotOpen;
  if (IsHeldByCaller()) {
    ++count_;
    return kIpcOk;
  }
  sembuf ops[2] = {
      {0, 0, static_cast<short>(wait ? 0 : IPC_NOWAIT)},
      {0, 1, SEM_UNDO},
  };
  if (SemOpRetrying(semId_, ops, 2, bound) != 0) return errno == EAGAIN && bound != nullptr ? kIpcTimedOut : kIpcSystemError;
  owner_ = pthread_self();
  count_ = 1;
  return kIpcOk;
}

unsigned long CProcessMutex::Lock() { return Acquire(true); }

unsigned long CProcessMutex::TryLock() { return Acquire(false); }

unsigned long CProcessMutex::LockWithin(unsigned ms) {
  // A free mutex, what nearly every lock finds, is taken without the bound: the system's
  // wait with a time-out costs more even when it does not wait.
  if (TryLock() == kIpcOk) return kIpcOk;
  const timespec bound{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  return Acquire(true, &bound);
}

unsigned long CProcessMutex::Unlock() {
  if (!IsOpen()) return kIpcNotOpen;
  if (!IsHeldByCaller()) return kIpcOk;
  if (--count_ > 0) return kIpcOk;
  owner_ = 0;
  // A set whose value is already zero (reset behind our back) has nothing to release;
  // without waiting, the release finds that out in the same call.
  sembuf release = {0, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
  if (SemOpRetrying(semId_, &release, 1) != 0 && errno != EAGAIN) return kIpcSystemError;
  return kIpcOk;
}

unsigned long CProcessMutex::Close() {
  semId_ = -1;
  return kIpcOk;
}

unsigned long CProcessMutex::Destroy() {
  if (!IsOpen()) return kIpcOk;
  if (semctl(semId_, 0, IPC_RMID) != 0) return kIpcSystemError;
  ForgetIpcObject(kSetKind, name_, semId_);
  semId_ = -1;
  owner_ = 0;
  count_ = 0;
  return kIpcOk;
}

unsigned long CProcessMutex::Remove(const std::string& name) {
  if (name.empty()) return kIpcBadName;
  const int id = FindIpcObject(kSetKind, name);
  if (id < 0) return kIpcMissing;
  semctl(id, 0, IPC_RMID);
  ForgetIpcObject(kSetKind, name, id);
  return kIpcOk;
}
