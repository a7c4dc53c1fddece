/*
 * Reads and writes one directory's entries directly in the caller's header image, which must
 * therefore outlive the view. Get and Set do not check the index.
 */
#include "objects/StoreDirectory.h"

#include "platform/ByteUtils.h"

StoreDirectory::StoreDirectory(uint8_t* headerImage, int kind)
    : entries_(headerImage + (kind == 1 ? kPublicOffset : kPrivateOffset)),
      count_(kind == 1 ? kPublicEntries : kPrivateEntries) {}

// The reserved entries 58 and 59 end the public directory, so 58 is also its ordinary count.
int StoreDirectory::OrdinaryCount() const { return count_ == kPublicEntries ? kSecondIndexEntry : count_; }

StoreDirectory::Entry StoreDirectory::Get(int index) const {
  const uint8_t* at = entries_ + index * kEntrySize;
  return Entry{GetLEUInt16(at), GetLEUInt16(at + 2)};
}

void StoreDirectory::Set(int index, Entry entry) {
  uint8_t* at = entries_ + index * kEntrySize;
  PutLEUInt16(at, entry.offset);
  PutLEUInt16(at + 2, entry.length);
}

int StoreDirectory::FindFree() const {
  for (int i = 0; i < OrdinaryCount(); ++i) {
    const Entry e = Get(i);
    // An entry of length 0 with a leftover offset is not taken, though FindRecord ignores it too.
    if (e.offset == 0 && e.length == 0) return i;
  }
  return -1;
}

int StoreDirectory::FindRecord(uint32_t offset, int skip) const {
  for (int i = 0; i < count_; ++i) {
    if (i == skip) continue;
    const Entry e = Get(i);
    if (e.length != 0 && e.offset == offset) return i;
  }
  return -1;
}
