#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/IpcResult.h"

// Where the user's named System V objects are found. Every object is made with
// IPC_PRIVATE, so no key exists that another user could claim first; its id is recorded
// in a file of the user's private place (UserRuntimePlace), one file per kind and name,
// written under the place's lock file. A record is believed only while the object it
// names is still there in this IPC namespace, made at the recorded moment, owned and
// made by this user and closed to everyone else (IPC_STAT); otherwise the name has no
// object and the next creator replaces the record.
//
// Across a logout: the system removes /run/user/<uid> and, where logind removes a
// user's IPC (its default), the objects with it; else they stay until the next login's
// first creator finds their records gone and makes new ones. Either way at most one
// object per name and place is ever unaccounted for.

// What identifies one object beyond its id, which the system hands out again.
struct IpcObjectStamp {
  uint64_t ipcNamespace = 0;
  int id = -1;
  int64_t made = 0;     // creation time (seconds) as the system keeps it
  int64_t creator = 0;  // creating process where the kind keeps it, else 0
};

// What the registry needs of one kind of object.
struct IpcObjectKind {
  const char* tag;  // "sem" or "shm": the first part of the record's file name
  // True when the object exists, is owned and was made by this user and has mode 0600;
  // fills made and creator.
  std::function<bool(int id, IpcObjectStamp* stamp)> stat;
  // A new object (IPC_PRIVATE, 0600): its id, or -1.
  std::function<int()> make;
  // Removes an object that was made but could not be recorded.
  std::function<void(int id)> remove;
};

// True when the object's owner and creator are both this process's effective user: the
// owner alone can be handed over by the creator.
bool IpcOwnedByUs(uid_t owner, uid_t creator);

// The recorded object of that name: its id, or -1 (none, gone, or no private place).
int FindIpcObject(const IpcObjectKind& kind, const std::string& name);

// Makes the object and records it, unless a live one is recorded already. 0 with *id
// set; 1 when ours exists (also when one of our own processes made it meanwhile); 3 for
// an empty name; 5 when it cannot be made or recorded.
unsigned long CreateIpcObject(const IpcObjectKind& kind, const std::string& name, int* id);

// Drops the record of that name when it still names the object id (after its removal).
void ForgetIpcObject(const IpcObjectKind& kind, const std::string& name, int id);

// The file name that holds a record: the tag, a dot, and the name with every byte but
// letters, digits, '-' and '_' written as %XX.
std::string IpcRecordFileName(const char* tag, const std::string& name);
