#include "platform/CShareMem.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CCRC32.h"
#include "platform/IpcKeyWalk.h"

namespace {

constexpr int kPermissions = 0600;

IpcKeyHolder HolderOf(int32_t key, int* id) {
  *id = shmget(key, 0, kPermissions);
  if (*id < 0) return errno == ENOENT ? IpcKeyHolder::kNone : IpcKeyHolder::kOther;
  shmid_ds info{};
  if (shmctl(*id, IPC_STAT, &info) != 0) return IpcKeyHolder::kOther;
  return IpcOwnedByUs(info.shm_perm.uid, info.shm_perm.cuid) ? IpcKeyHolder::kUs : IpcKeyHolder::kOther;
}

}  // namespace

CShareMem::~CShareMem() { Detach(); }

unsigned long CShareMem::Attach(int id) {
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) != 0) return kIpcSystemError;
  if (!IpcOwnedByUs(info.shm_perm.uid, info.shm_perm.cuid)) return kIpcSystemError;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return kIpcSystemError;
  id_ = id;
  address_ = address;
  size_ = info.shm_segsz;
  return kIpcOk;
}

unsigned long CShareMem::Create(const std::string& name, size_t size) {
  if (address_ != nullptr) return kIpcExists;
  if (name.empty() || size == 0) return kIpcBadName;
  const std::vector<int32_t> keys = NameToIpcKeys(name);
  if (keys.empty()) return kIpcBadName;
  int id = -1;
  const unsigned long rc = CreateIpcObject(keys, HolderOf, [size](int32_t key) {
    return shmget(key, size, IPC_CREAT | IPC_EXCL | kPermissions);
  }, &id);
  if (rc != kIpcOk) return rc;
  if (Attach(id) != kIpcOk) {
    shmctl(id, IPC_RMID, nullptr);
    return kIpcSystemError;
  }
  return kIpcOk;
}

unsigned long CShareMem::Open(const std::string& name) {
  if (address_ != nullptr) return kIpcExists;
  if (name.empty()) return kIpcBadName;
  const std::vector<int32_t> keys = NameToIpcKeys(name);
  if (keys.empty()) return kIpcBadName;
  const int id = FindOwnIpcObject(keys, HolderOf);
  if (id < 0) return kIpcSystemError;
  return Attach(id);
}

unsigned long CShareMem::Detach() {
  if (address_ == nullptr) return kIpcOk;
  if (shmdt(address_) != 0) return kIpcSystemError;
  address_ = nullptr;
  size_ = 0;
  return kIpcOk;
}

unsigned long CShareMem::Remove() {
  if (Detach() != kIpcOk) return kIpcSystemError;
  if (id_ >= 0 && shmctl(id_, IPC_RMID, nullptr) != 0) return kIpcSystemError;
  id_ = -1;
  return kIpcOk;
}
