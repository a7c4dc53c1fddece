/*
 * Finds and removes certificate references in two little-endian layouts, matching on an offset and
 * length pair. The fixed table is searched by index and an entry is only marked unused, while the
 * list must be walked from its start, since each entry's size comes from its own head.
 */
#include "objects/CertIndexTables.h"

#include "platform/ByteUtils.h"

namespace {

// Offsets inside a locator table entry and a list entry's head.
constexpr size_t kLocatorInUse = 0;
constexpr size_t kLocatorOffset = 4;
constexpr size_t kLocatorLength = 6;
constexpr size_t kListOffset = 20;
constexpr size_t kListLength = 22;
constexpr size_t kListPartLengths = 24;  // three u16 lengths

}  // namespace

int CertIndexTables::FindLocator(const uint8_t table[kLocatorTableSize], uint32_t offset, uint32_t length) {
  for (size_t i = 0; i < kLocatorEntries; ++i) {
    const uint8_t* entry = table + i * kLocatorEntrySize;
    // The stored fields are 16 bits wide, so an offset or length above 65535 matches nothing.
    if (GetLEUInt16(entry + kLocatorOffset) == offset && GetLEUInt16(entry + kLocatorLength) == length) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CertIndexTables::ClearLocator(uint8_t table[kLocatorTableSize], uint32_t offset, uint32_t length) {
  const int found = FindLocator(table, offset, length);
  if (found < 0) return false;
  table[found * kLocatorEntrySize + kLocatorInUse] = 0;
  return true;
}

bool CertIndexTables::CutListEntry(std::vector<unsigned char>* value, uint32_t offset, uint32_t length) {
  size_t position = 0;
  while (position < value->size()) {
    if (value->size() - position < kListHeadSize) return false;
    const unsigned char* head = value->data() + position;
    size_t entrySize = kListHeadSize;
    // Part lengths of 10, 20 and 5 give an entry of 30 + 35 = 65 bytes.
    for (size_t part = 0; part < 3; ++part) entrySize += GetLEUInt16(head + kListPartLengths + 2 * part);
    // Comparing with the bytes left keeps position within the value, so the subtraction above
    // cannot wrap.
    if (entrySize > value->size() - position) return false;
    if (GetLEUInt16(head + kListOffset) == offset && GetLEUInt16(head + kListLength) == length) {
      value->erase(value->begin() + position, value->begin() + position + entrySize);
      return true;
    }
    position += entrySize;
  }
  return false;
}
