/*
 * Finds or makes a System V object by trying a list of keys in order, with the system calls
 * supplied by the caller as probe and create.
 */
#include "platform/IpcKeyWalk.h"

#include <unistd.h>

#include <cerrno>

bool IpcOwnedByUs(uid_t owner, uid_t creator) { return owner == geteuid() && creator == geteuid(); }

int FindOwnIpcObject(const std::vector<int32_t>& keys, const IpcKeyProbe& probe) {
  for (int32_t key : keys) {
    int id = -1;
    if (probe(key, &id) == IpcKeyHolder::kUs) return id;
  }
  return -1;
}

unsigned long CreateIpcObject(const std::vector<int32_t>& keys, const IpcKeyProbe& probe,
                              const IpcKeyCreate& create, int* id) {
  // All keys are searched first; ours may sit behind a key that has since become free.
  if (FindOwnIpcObject(keys, probe) >= 0) return kIpcExists;
  for (int32_t key : keys) {
    const int made = create(key);
    if (made >= 0) {
      *id = made;
      return kIpcOk;
    }
    // EEXIST means the key is held: by us ends the walk, by another moves on.
    if (errno != EEXIST) return kIpcSystemError;
    int held = -1;
    if (probe(key, &held) == IpcKeyHolder::kUs) return kIpcExists;
  }
  return kIpcSystemError;
}
