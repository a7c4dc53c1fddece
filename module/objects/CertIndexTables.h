#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The values of the two certificate index data objects, which locate certificate values
// in the public area by {offset, length}: a fixed table of ten 80-byte entries, and a
// list of entries of varying length. Both come from token records, so every walk stays
// inside the value it is given.
class CertIndexTables {
 public:
  static constexpr size_t kLocatorTableSize = 800;
  static constexpr size_t kLocatorEntrySize = 80;
  static constexpr size_t kLocatorEntries = 10;
  static constexpr size_t kListHeadSize = 30;

  // The first table entry that locates {offset, length}, or -1.
  static int FindLocator(const uint8_t table[kLocatorTableSize], uint32_t offset, uint32_t length);
  // Clears the in-use byte of the first table entry that locates {offset, length};
  // false when no entry does.
  static bool ClearLocator(uint8_t table[kLocatorTableSize], uint32_t offset, uint32_t length);
  // Cuts the first list entry that locates {offset, length} out of the value. False,
  // with the value unchanged, when no entry does or when an entry reaches beyond the
  // value before one is found.
  static bool CutListEntry(std::vector<unsigned char>* value, uint32_t offset, uint32_t length);
};
