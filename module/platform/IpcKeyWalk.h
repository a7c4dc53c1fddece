#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/IpcResult.h"

// The walk over a name's keys (NameToIpcKeys) that the semaphore sets and the segments
// share: an object is ours only when this user both owns and made it; a key that holds
// anyone else's object is passed over.
enum class IpcKeyHolder { kNone, kUs, kOther };

// Who holds one key; sets *id to the object's id when there is one.
using IpcKeyProbe = std::function<IpcKeyHolder(int32_t key, int* id)>;
// Makes the object exclusively under the key: its id, or -1 with errno set.
using IpcKeyCreate = std::function<int(int32_t key)>;

// True when the object's owner and creator are both this process's effective user: the
// owner alone can be handed over by the creator.
bool IpcOwnedByUs(uid_t owner, uid_t creator);

// Our object under any of the keys: its id, or -1.
int FindOwnIpcObject(const std::vector<int32_t>& keys, const IpcKeyProbe& probe);

// Makes the object under the first key that nobody holds, unless one of the keys holds
// ours already. 0 with *id set; 1 when ours exists (also when one of our own processes
// made it meanwhile); 5 when it cannot be made or every key is taken.
unsigned long CreateIpcObject(const std::vector<int32_t>& keys, const IpcKeyProbe& probe,
                              const IpcKeyCreate& create, int* id);
