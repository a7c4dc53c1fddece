#pragma once

#include <cstddef>
#include <cstdint>

// One of the two object directories that follow the header record in the header file:
// 4-byte entries {u16 offset, u16 length} (little-endian) that locate the records of
// one object area. An entry with length 0 is empty. The view works on the header
// file's image (474 bytes at least) and never owns it.
class StoreDirectory {
 public:
  static constexpr size_t kEntrySize = 4;
  static constexpr size_t kPublicOffset = 114;
  static constexpr int kPublicEntries = 60;
  static constexpr size_t kPrivateOffset = 354;
  static constexpr int kPrivateEntries = 30;
  static constexpr size_t kHeaderFileSize = 474;
  static constexpr size_t kPublicDirectorySize = kPublicEntries * kEntrySize;
  static constexpr size_t kPrivateDirectorySize = kPrivateEntries * kEntrySize;
  // The two certificate index objects keep these public entries for themselves.
  static constexpr int kFirstIndexEntry = 59;
  static constexpr int kSecondIndexEntry = 58;

  struct Entry {
    uint16_t offset = 0;
    uint16_t length = 0;
  };

  // kind 1: the public directory, kind 2: the private one.
  StoreDirectory(uint8_t* headerImage, int kind);

  int Count() const { return count_; }
  // Entries that ordinary records may take: the reserved index entries are left out.
  int OrdinaryCount() const;
  Entry Get(int index) const;
  void Set(int index, Entry entry);
  // The first ordinary entry whose offset and length are both 0; -1 when none.
  int FindFree() const;
  // The first entry other than skip that locates a record at offset; -1 when none.
  int FindRecord(uint32_t offset, int skip = -1) const;
  bool HasEntry(int index) const { return index >= 0 && index < count_; }

 private:
  uint8_t* entries_;
  int count_;
};
