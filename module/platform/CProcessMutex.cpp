#include "platform/CProcessMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CCRC32.h"
#include "platform/IpcKeyWalk.h"

namespace {

// Sets are private to the user: created 0600, and a set found under one of the name's
// keys that another user owns or made is passed over, never trusted.
constexpr int kPermissions = 0600;

IpcKeyHolder HolderOf(int32_t key, int* id) {
  *id = semget(key, 0, kPermissions);
  if (*id < 0) return errno == ENOENT ? IpcKeyHolder::kNone : IpcKeyHolder::kOther;
  semid_ds info{};
  if (semctl(*id, 0, IPC_STAT, &info) != 0) return IpcKeyHolder::kOther;
  return IpcOwnedByUs(info.sem_perm.uid, info.sem_perm.cuid) ? IpcKeyHolder::kUs : IpcKeyHolder::kOther;
}

int SemOpRetrying(int semId, sembuf* ops, size_t count) {
  int rc;
  do {
    rc = semop(semId, ops, count);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

CProcessMutex::~CProcessMutex() {
  if (IsOpen()) Close();
}

unsigned long CProcessMutex::Create(const std::string& name) {
  const std::vector<int32_t> keys = NameToIpcKeys(name);
  if (keys.empty()) return kIpcBadName;
  int id = -1;
  const unsigned long rc = CreateIpcObject(keys, HolderOf, [](int32_t key) {
    return semget(key, 1, IPC_CREAT | IPC_EXCL | kPermissions);
  }, &id);
  if (rc != kIpcOk) return rc;
  unsigned short zero = 0;
  if (semctl(id, 0, SETALL, &zero) != 0) return kIpcSystemError;
  semId_ = id;
  return kIpcOk;
}

unsigned long CProcessMutex::Open(const std::string& name) {
  if (IsOpen()) return kIpcOk;
  const std::vector<int32_t> keys = NameToIpcKeys(name);
  if (keys.empty()) return kIpcBadName;
  const int id = FindOwnIpcObject(keys, HolderOf);
  if (id < 0) return kIpcMissing;
  // A creator sets the value right after semget; give it a moment to have done so.
  for (int i = 0; i < 100; ++i) {
    semid_ds info{};
    if (semctl(id, 0, IPC_STAT, &info) != 0) return kIpcSystemError;
    if (info.sem_otime != 0) break;
    usleep(20);
  }
  semId_ = id;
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

unsigned long CProcessMutex::Acquire(bool wait) {
  if (!IsOpen()) return kIpcNotOpen;
  if (IsHeldByCaller()) {
    ++count_;
    return kIpcOk;
  }
  sembuf ops[2] = {
      {0, 0, static_cast<short>(wait ? 0 : IPC_NOWAIT)},
      {0, 1, SEM_UNDO},
  };
  if (SemOpRetrying(semId_, ops, 2) != 0) return kIpcSystemError;
  owner_ = pthread_self();
  count_ = 1;
  return kIpcOk;
}

unsigned long CProcessMutex::Lock() { return Acquire(true); }

unsigned long CProcessMutex::TryLock() { return Acquire(false); }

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
  semId_ = -1;
  owner_ = 0;
  count_ = 0;
  return kIpcOk;
}

unsigned long CProcessMutex::Remove(const std::string& name) {
  const std::vector<int32_t> keys = NameToIpcKeys(name);
  if (keys.empty()) return kIpcBadName;
  const int id = FindOwnIpcObject(keys, HolderOf);
  if (id < 0) return kIpcMissing;
  semctl(id, 0, IPC_RMID);
  return kIpcOk;
}
