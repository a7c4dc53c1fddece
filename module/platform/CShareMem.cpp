/*
 * Creates or finds a named System V shared memory segment and maps it into the process. Create and
 * Open get an id from the object registry and hand it to Attach, which checks and maps it;
 * address_ being non-null marks the object as attached and blocks a second Create or Open. Detach
 * only unmaps, while Remove also deletes the segment and its record.
 */
#include "platform/CShareMem.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

#include "platform/IpcObjectRegistry.h"

namespace {

constexpr int kPermissions = 0600;

bool StatSegment(int id, IpcObjectStamp* stamp) {
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) != 0) return false;
  // A segment marked for removal lives on only for those attached to it.
  if ((info.shm_perm.mode & SHM_DEST) != 0) return false;
  // The mode field carries status flags too, so only its permission bits are compared.
  if (!IpcOwnedByUs(info.shm_perm.uid, info.shm_perm.cuid) || (info.shm_perm.mode & 0777) != kPermissions) return false;
  stamp->made = info.shm_ctime;
  stamp->creator = info.shm_cpid;
  return true;
}

// size is used only when a segment is made, so lookups and removals pass 0.
IpcObjectKind SegmentKind(size_t size) {
  return IpcObjectKind{"shm", StatSegment, [size] { return shmget(IPC_PRIVATE, size, IPC_CREAT | kPermissions); },
                       [](int id) { shmctl(id, IPC_RMID, nullptr); }};
}

}  // namespace

// The segment outlives the object; only Remove deletes it.
CShareMem::~CShareMem() { Detach(); }

unsigned long CShareMem::Attach(int id) {
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) != 0) return kIpcSystemError;
  IpcObjectStamp stamp;
  if (!StatSegment(id, &stamp)) return kIpcSystemError;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return kIpcSystemError;
  id_ = id;
  address_ = address;
  // The system's own figure, which is how Open learns a size it was never given.
  size_ = info.shm_segsz;
  return kIpcOk;
}

unsigned long CShareMem::Create(const std::string& name, size_t size) {
  if (address_ != nullptr) return kIpcExists;
  if (name.empty() || size == 0) return kIpcBadName;
  int id = -1;
  const unsigned long rc = CreateIpcObject(SegmentKind(size), name, &id);
  if (rc != kIpcOk) return rc;
  if (Attach(id) != kIpcOk) {
    shmctl(id, IPC_RMID, nullptr);
    return kIpcSystemError;
  }
  name_ = name;
  return kIpcOk;
}

unsigned long CShareMem::Open(const std::string& name) {
  if (address_ != nullptr) return kIpcExists;
  if (name.empty()) return kIpcBadName;
  const int id = FindIpcObject(SegmentKind(0), name);
  if (id < 0) return kIpcSystemError;
  const unsigned long rc = Attach(id);
  if (rc == kIpcOk) name_ = name;
  return rc;
}

unsigned long CShareMem::Detach() {
  if (address_ == nullptr) return kIpcOk;
  if (shmdt(address_) != 0) return kIpcSystemError;
  // id_ stays set, so Remove still works after a Detach.
  address_ = nullptr;
  size_ = 0;
  return kIpcOk;
}

unsigned long CShareMem::Remove() {
  if (Detach() != kIpcOk) return kIpcSystemError;
  if (id_ >= 0 && shmctl(id_, IPC_RMID, nullptr) != 0) return kIpcSystemError;
  if (id_ >= 0) ForgetIpcObject(SegmentKind(0), name_, id_);
  id_ = -1;
  return kIpcOk;
}
