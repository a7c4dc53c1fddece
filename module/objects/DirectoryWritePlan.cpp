#include "objects/DirectoryWritePlan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "core/QmfsHeader.h"
#include "objects/StoreDirectory.h"
#include "platform/ByteUtils.h"

namespace {

// The entries of both directories, numbered as they follow each other in the file: the
// public ones first, then the private ones.
constexpr int kEntries = StoreDirectory::kPublicEntries + StoreDirectory::kPrivateEntries;
constexpr size_t kEntrySize = StoreDirectory::kEntrySize;
static_assert(StoreDirectory::kPrivateOffset ==
              StoreDirectory::kPublicOffset + StoreDirectory::kPublicEntries * kEntrySize);

size_t EntryOffset(int entry) { return StoreDirectory::kPublicOffset + entry * kEntrySize; }
int DirectoryOf(int entry) { return entry < StoreDirectory::kPublicEntries ? 0 : 1; }
// The index objects keep their public entries: such an entry is never moved nor taken.
bool IsReserved(int entry) {
  return entry == StoreDirectory::kFirstIndexEntry || entry == StoreDirectory::kSecondIndexEntry;
}
bool Names(const uint8_t* file, int entry) { return GetLEUInt16(file + EntryOffset(entry) + 2) != 0; }
bool IsZero(const uint8_t* file, int entry) {
  const uint8_t* at = file + EntryOffset(entry);
  return std::all_of(at, at + kEntrySize, [](uint8_t b) { return b == 0; });
}

// The start of the directory entry that holds the byte at `at`; outside the directories,
// at itself. Entries are written whole: a write never starts or ends inside one.
size_t EntryStart(size_t at) {
  if (at <= StoreDirectory::kPublicOffset || at >= StoreDirectory::kHeaderFileSize) return at;
  return at - (at - StoreDirectory::kPublicOffset) % kEntrySize;
}

// Where a write that starts at `at` and carries at most piece bytes of [at, last) ends: a
// piece that would end inside a directory entry ends before it, so a token pulled out
// between two pieces never holds an entry half old and half new (which could name bytes
// that are no record). A piece too short for one whole entry carries what it can.
size_t PieceEnd(size_t at, size_t last, size_t piece) {
  const size_t end = std::min(last, at + piece);
  if (end == last) return end;
  const size_t cut = EntryStart(end);
  return cut > at ? cut : end;
}

}  // namespace

// Where the one command that makes the change reaches: the entries [start, start +
// count), and what has to move into it.
struct DirectoryWritePlan::Window {
  int start = 0;
  std::vector<int> relocate;  // entries that keep their records: moved on the token first
  std::vector<int> repick;    // entries of new records: another free entry is taken
  auto Cost() const { return std::make_tuple(relocate.size(), repick.size(), start); }
};

DirectoryWritePlan::DirectoryWritePlan(const uint8_t* onToken, uint8_t* wanted, size_t size, size_t piece)
    : token_(onToken, onToken + size), wanted_(wanted), size_(size), piece_(std::max<size_t>(piece, kEntrySize)) {
  if (size_ >= StoreDirectory::kHeaderFileSize) SettleUnnamedEntries();
  size_t first = 0, last = 0;
  if (!ChangedRange(&first, &last)) return;
  if (last - first <= piece_) {
    AddRange(first, last);
    return;
  }
  Window window;
  const bool directoriesOnly = first >= QmfsHeader::kSize && last <= StoreDirectory::kHeaderFileSize;
  if (!directoriesOnly || !FindWindow(&window)) {
    AddPieces(first, last);
    return;
  }
  Apply(window);
  if (ChangedRange(&first, &last)) AddRange(first, last);
}

bool DirectoryWritePlan::ChangedRange(size_t* first, size_t* last) const {
  size_t begin = 0;
  while (begin < size_ && token_[begin] == wanted_[begin]) ++begin;
  if (begin == size_) return false;
  size_t end = size_;
  while (end > begin && token_[end - 1] == wanted_[end - 1]) --end;
  // Directory entries are written whole.
  *first = EntryStart(begin);
  *last = EntryStart(end) == end ? end : EntryStart(end) + kEntrySize;
  return true;
}

void DirectoryWritePlan::AddRange(size_t first, size_t last) {
  std::memcpy(token_.data() + first, wanted_ + first, last - first);
  steps_.push_back(Step{first, std::vector<uint8_t>(wanted_ + first, wanted_ + last)});
}

void DirectoryWritePlan::AddPieces(size_t first, size_t last) {
  for (size_t at = first, end = 0; at < last; at = end) {
    end = PieceEnd(at, last, piece_);
    AddRange(at, end);
  }
}

// An entry of length 0 names nothing, whatever its offset says: such a difference needs
// no write.
void DirectoryWritePlan::SettleUnnamedEntries() {
  for (int entry = 0; entry < kEntries; ++entry) {
    if (Names(token_.data(), entry) || Names(wanted_, entry)) continue;
    std::memcpy(wanted_ + EntryOffset(entry), token_.data() + EntryOffset(entry), kEntrySize);
  }
}

// The window of one command's entries that needs the fewest moves on the token, then the
// fewest new entries taken elsewhere; false when none has the free entries it needs.
bool DirectoryWritePlan::FindWindow(Window* best) const {
  const int reach = Reach();
  bool found = false;
  for (int start = 0; start + reach <= kEntries; ++start) {
    Window window;
    window.start = start;
    std::array<int, 2> needed{}, free{};
    bool usable = true;
    for (int entry = 0; entry < kEntries && usable; ++entry) {
      const bool inside = entry >= start && entry < start + reach;
      const bool changed =
          std::memcmp(token_.data() + EntryOffset(entry), wanted_ + EntryOffset(entry), kEntrySize) != 0;
      if (!changed) {
        if (inside && !IsReserved(entry) && IsZero(token_.data(), entry)) ++free[DirectoryOf(entry)];
        continue;
      }
      if (inside) continue;
      if (IsReserved(entry)) usable = false;
      (Names(token_.data(), entry) ? window.relocate : window.repick).push_back(entry);
      ++needed[DirectoryOf(entry)];
    }
    if (!usable || needed[0] > free[0] || needed[1] > free[1]) continue;
    if (!found || window.Cost() < best->Cost()) *best = window;
    found = true;
  }
  return found;
}

void DirectoryWritePlan::Apply(const Window& window) {
  const int reach = Reach();
  std::array<std::vector<int>, 2> targets;
  for (int entry = window.start; entry < window.start + reach; ++entry) {
    const bool free = !IsReserved(entry) && IsZero(token_.data(), entry) && IsZero(wanted_, entry);
    if (free) targets[DirectoryOf(entry)].push_back(entry);
  }
  auto take = [&](int entry) {
    std::vector<int>& list = targets[DirectoryOf(entry)];
    const int target = list.front();
    list.erase(list.begin());
    return target;
  };
  for (int entry : window.relocate) {
    const int target = take(entry);
    // The copy first: then the record is named twice, and after the clear once again.
    const uint8_t* named = token_.data() + EntryOffset(entry);
    WriteEntry(target, std::vector<uint8_t>(named, named + kEntrySize));
    WriteEntry(entry, std::vector<uint8_t>(kEntrySize, 0));
    Retarget(entry, target);
  }
  for (int entry : window.repick) Retarget(entry, take(entry));
}

int DirectoryWritePlan::Reach() const {
  return static_cast<int>(std::min<size_t>(piece_ / kEntrySize, kEntries));
}

void DirectoryWritePlan::WriteEntry(int entry, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), token_.begin() + static_cast<long>(EntryOffset(entry)));
  steps_.push_back(Step{EntryOffset(entry), std::move(bytes)});
}

void DirectoryWritePlan::Retarget(int from, int to) {
  std::memcpy(wanted_ + EntryOffset(to), wanted_ + EntryOffset(from), kEntrySize);
  std::memset(wanted_ + EntryOffset(from), 0, kEntrySize);
}
