/*
 * Keeps byte ranges in a map sorted by offset and answers questions about the space between them.
 * Insert and Widen may leave ranges that are empty or overlap; Coalesce tidies these in place,
 * while FindGap and Uncovered cope with them and change nothing. Range ends are computed in 64
 * bits, since an offset plus a length can pass the 32-bit limit.
 */
#include "objects/ExtentMap.h"

#include <algorithm>

uint32_t ExtentMap::LengthAt(uint32_t offset) const {
  const auto found = ranges_.find(offset);
  return found == ranges_.end() ? 0 : found->second;
}

bool ExtentMap::Insert(uint32_t offset, uint32_t length) { return ranges_.emplace(offset, length).second; }

void ExtentMap::Widen(uint32_t offset, uint32_t length) {
  auto [at, inserted] = ranges_.emplace(offset, length);
  if (!inserted && at->second < length) at->second = length;
}

uint64_t ExtentMap::Coalesce() {
  uint64_t total = 0;
  auto it = ranges_.begin();
  while (it != ranges_.end()) {
    if (it->second == 0) {
      it = ranges_.erase(it);
      continue;
    }
    auto next = std::next(it);
    const uint64_t end = uint64_t(it->first) + it->second;
    // For example {0, 10}, {5, 10} and {15, 5}: the first two become {0, 15}, which touches 15 and
    // grows to {0, 20}.
    if (next != ranges_.end() && next->first <= end) {
      const uint64_t nextEnd = uint64_t(next->first) + next->second;
      it->second = static_cast<uint32_t>(std::max(end, nextEnd) - it->first);
      ranges_.erase(next);
      continue;  // the widened range may now reach the one after
    }
    total += it->second;
    ++it;
  }
  return total;
}

std::optional<uint32_t> ExtentMap::FindGap(uint32_t length) const {
  // The furthest end of the ranges so far: a range that lies inside an earlier one, or
  // overlaps it, does not end a gap where the earlier one still covers the bytes.
  uint64_t reached = 0;
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    const auto next = std::next(it);
    // Space after the last range is not offered, so an empty map or a single range gives nullopt.
    if (next == ranges_.end()) break;
    reached = std::max(reached, uint64_t(it->first) + it->second);
    if (next->first >= reached && next->first - reached >= length) return static_cast<uint32_t>(reached);
  }
  return std::nullopt;
}

std::vector<std::pair<uint32_t, uint32_t>> ExtentMap::Uncovered(uint32_t offset, uint32_t length) const {
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  uint64_t from = offset;
  const uint64_t to = uint64_t(offset) + length;
  for (const auto& [start, size] : ranges_) {
    const uint64_t end = uint64_t(start) + size;
    // Asking for 20 bytes at 10 against {5, 10} and {20, 5} yields {15, 5} and {25, 5}.
    if (size == 0 || end <= from) continue;
    if (start >= to) break;
    if (start > from) parts.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(start - from));
    from = std::max(from, end);
    if (from >= to) break;
  }
  if (from < to) parts.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
  return parts;
}
