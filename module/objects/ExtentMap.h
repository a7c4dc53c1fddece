#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// Byte ranges of one object area, ordered by offset (offset -> length). The store keeps
// the ranges its records occupy, the ranges a change placed or freed, and the
// ranges it reads from the token in maps of this kind.
class ExtentMap {
 public:
  using Ranges = std::map<uint32_t, uint32_t>;

  const Ranges& Get() const { return ranges_; }
  bool Empty() const { return ranges_.empty(); }
  void Clear() { ranges_.clear(); }
  bool Contains(uint32_t offset) const { return ranges_.count(offset) != 0; }
  // The length at offset; 0 when absent.
  uint32_t LengthAt(uint32_t offset) const;
  // Inserts {offset, length} unless the offset is present; true when inserted.
  bool Insert(uint32_t offset, uint32_t length);
  // Sets the length at offset, inserting it when absent.
  void Set(uint32_t offset, uint32_t length) { ranges_[offset] = length; }
  // Inserts, or keeps the larger of two lengths for one offset.
  void Widen(uint32_t offset, uint32_t length);
  void Erase(uint32_t offset) { ranges_.erase(offset); }

  // Drops empty ranges and merges ranges that touch or overlap, so that each byte is
  // covered once; the result is the total length covered.
  uint64_t Coalesce();
  // First fit: the first place after the ranges so far where the next range leaves at
  // least length free bytes; never a byte that any range covers, whether the ranges
  // overlap, nest or follow each other.
  std::optional<uint32_t> FindGap(uint32_t length) const;
  // The parts of [offset, offset + length) that no range of this map covers.
  std::vector<std::pair<uint32_t, uint32_t>> Uncovered(uint32_t offset, uint32_t length) const;

 private:
  Ranges ranges_;
};
