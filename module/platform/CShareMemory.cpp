/*
 * Places named blocks inside one shared-memory segment and attaches objects to them. Create and
 * Open turn the name into a slot and index, attach the segment once for the whole process, work
 * out where the block lies, check its header and keep pointers into the segment; Create builds
 * what is absent, while Open reports it. Slot areas are located from the size in the slot
 * manager's header, so that block has to be made first. A header that does not match is marked
 * invalid and its recorded size dropped, so the call fails but the next Create can rebuild the
 * block.
 */
#include "platform/CShareMemory.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/ByteUtils.h"
#include "platform/CShareMem.h"

namespace {

// Header field offsets.
constexpr size_t kValid = 0, kSlot = 1, kIndex = 2, kCheck = 3, kSize = 4, kCounter = 8;
// Both values lie outside what a store block may have (slots 1 to 10, indexes 0 to 2), so the
// manager's header cannot pass for a store block's.
constexpr unsigned kManagerSlot = 0, kManagerIndex = 3;

// The one attachment of the shared segment in this process, used by every block.
struct ProcessSegment {
  std::mutex mutex;
  CShareMem segment;
  std::string name;
};

// Never destroyed: the notification listener may still attach a block while the process
// exits and its static objects go, and the system detaches the segment at exit anyway.
ProcessSegment& Segment() {
  static ProcessSegment* instance = new ProcessSegment;
  return *instance;
}

uint8_t* SegmentStart() { return static_cast<uint8_t*>(Segment().segment.GetAddress()); }

size_t SegmentSize() { return Segment().segment.GetSize(); }

// 0 when attached (now or before), else the IpcResult of the failure.
unsigned long AttachSegment(const std::string& name, size_t createLength) {
  ProcessSegment& seg = Segment();
  std::lock_guard<std::mutex> hold(seg.mutex);
  // The process holds one segment at a time: while it is attached, a block with another base name
  // is refused.
  if (seg.segment.GetAddress() != nullptr) return seg.name == name ? kIpcOk : kIpcBadName;
  unsigned long rc = seg.segment.Open(name);
  if (rc != kIpcOk && createLength != 0) {
    rc = seg.segment.Create(name, createLength);
    // Zeroes are a valid empty state: the XOR of twelve zero bytes is 0, so each area's check byte
    // already matches, and a valid byte of 0 tells Create to build the block.
    if (rc == kIpcOk) std::memset(seg.segment.GetAddress(), 0, seg.segment.GetSize());
  }
  if (rc == kIpcOk) seg.name = name;
  return rc;
}

// "app_3_1" and "app_slotmgr" both give "app"; a name without an underscore is its own base.
std::string BaseOf(const std::string& name) { return name.substr(0, name.find('_')); }

unsigned long ReadHex(const std::string& text, size_t from, size_t* end) {
  unsigned long value = 0;
  size_t i = from;
  // Eight digits at most keep the value within 32 bits. Without a digit the result is 0 and *end
  // stays at from.
  while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) && i - from < 8) {
    const char c = text[i];
    value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
    ++i;
  }
  *end = i;
  return value;
}

// Slot and index of a block name; false when they are out of range.
bool ParseBlockName(const std::string& name, unsigned* slot, unsigned* index) {
  if (name.find("_slotmgr") != std::string::npos) {
    *slot = kManagerSlot;
    *index = kManagerIndex;
    return true;
  }
  const size_t first = name.find('_');
  if (first == std::string::npos) return false;
  size_t end = 0;
  const unsigned long s = ReadHex(name, first + 1, &end);
  const size_t second = name.find('_', end);
  if (second == std::string::npos) return false;
  const unsigned long i = ReadHex(name, second + 1, &end);
  // "app_a_2" gives slot 10 and index 2; "app_0_1" and "app_1_3" are refused.
  if (s == 0 || s > CShareMemory::kSlotAreas || i > 2) return false;
  *slot = static_cast<unsigned>(s);
  *index = static_cast<unsigned>(i);
  return true;
}

uint8_t AreaCheck(const uint8_t* area) {
  uint8_t x = 0;
  for (int i = 0; i < 12; ++i) x ^= area[i];
  return x;
}

uint32_t AreaEntry(const uint8_t* area, unsigned index) { return GetLEUInt32(area + 4 * index); }

void SetAreaEntry(uint8_t* area, unsigned index, uint32_t size) {
  PutLEUInt32(area + 4 * index, size);
  // The check byte has to follow each change of a size, or PlaceForCreate and PlaceForOpen refuse
  // the whole area.
  area[12] = AreaCheck(area);
}

// The slot's area, or null when the segment does not reach that far (a segment made
// by another layout, or a damaged slot-manager header).
uint8_t* SlotArea(unsigned slot) {
  uint8_t* start = SegmentStart();
  const uint64_t managerSize = GetLEUInt32(start + kSize);
  // With 100 bytes of manager data, slot 3 starts at 12 + 100 + 2 * 65536 = 131184. The slot has
  // to be 1 or more, and the 64-bit sum keeps a damaged manager size from wrapping past the bounds
  // check below.
  const uint64_t offset = CShareMemory::kHeaderSize + managerSize + uint64_t(slot - 1) * CShareMemory::kAreaSize;
  if (offset + CShareMemory::kAreaSize > SegmentSize()) return nullptr;
  return start + offset;
}

size_t BlockOffset(const uint8_t* area, unsigned index) {
  // With sizes 100 and 200 recorded, block 2 starts at 13 + (12 + 100) + (12 + 200) = 337.
  size_t offset = CShareMemory::kAreaHeaderSize;
  for (unsigned i = 0; i < index; ++i) offset += CShareMemory::kHeaderSize + AreaEntry(area, i);
  return offset;
}

// A block's offset is built from the sizes below it, so while one of those is 0 its place is not
// settled. Blocks of an area are therefore created in the order 0, 1, 2.
bool LowerBlockMissing(const uint8_t* area, unsigned index) {
  for (unsigned i = 0; i < index; ++i) {
    if (AreaEntry(area, i) == 0) return true;
  }
  return false;
}

uint32_t* AreaWriterMark(uint8_t* area) {
  return reinterpret_cast<uint32_t*>(area + CShareMemory::kAreaSize - CShareMemory::kWriterMarkSize);
}

uint64_t AreaTotal(const uint8_t* area) {
  // Added in 64 bits, since three damaged sizes could wrap a 32-bit sum back under the limit.
  return uint64_t(AreaEntry(area, 0)) + AreaEntry(area, 1) + AreaEntry(area, 2);
}

}  // namespace

CShareMemory::~CShareMemory() { Close(); }

unsigned long CShareMemory::Create(const std::string& name, unsigned long size, bool) {
  if (name.empty() || size == 0 || size > kMaxBlockSize) return kIpcBadName;
  if (IsAttached()) return kIpcOk;
  const std::string base = BaseOf(name);
  {
    if (segmentLock_.OpenOrCreate(base + "_mtx") != kIpcOk) return kIpcNotOpen;
    // Held while the segment is found or made, so that two processes starting together do not both
    // create and zero it. The inner scope lets go of it before the block's own lock is taken.
    ScopedLock<CProcessMutex> segmentHeld(segmentLock_);
    if (segmentHeld.Result() != kIpcOk) return kIpcNotOpen;
    if (!ParseBlockName(name, &slot_, &index_)) return kIpcBadName;
    // Used if this call has to make the segment: 1000 bytes of manager data give 1000 + 12 + 10 *
    // 65536 = 656372.
    segmentLength_ = size + kHeaderSize + kSlotAreas * kAreaSize;
    const unsigned long rc = AttachSegment(base + "_shm", segmentLength_);
    if (rc != kIpcOk) return rc;
  }
  if (blockLock_.OpenOrCreate(name + "_mtx") != kIpcOk) return kIpcNotOpen;
  ScopedLock<CProcessMutex> blockHeld(blockLock_);
  if (blockHeld.Result() != kIpcOk) return kIpcNotOpen;

  Location where;
  const unsigned long placed = PlaceForCreate(size, &where);
  if (placed != kIpcOk) return placed;

  uint8_t* h = where.header;
  // The block's lock is held from the placement to the attach, so another process that takes it
  // finds the header either absent or complete.
  if (h[kValid] == 0) {
    std::memset(h, 0, kHeaderSize + size);
    // A new first block starts a new set of blocks: no change of them is under way.
    if (slot_ != kManagerSlot && index_ == 0) __atomic_store_n(AreaWriterMark(where.area), 0u, __ATOMIC_SEQ_CST);
    h[kValid] = 1;
    h[kSlot] = static_cast<uint8_t>(slot_);
    h[kIndex] = static_cast<uint8_t>(index_);
    // For slot 3 and index 1 this is 1 ^ 3 ^ 1 = 3; ValidateHeader computes the same from the
    // stored bytes.
    h[kCheck] = static_cast<uint8_t>(1 ^ slot_ ^ index_);
    PutLEUInt32(h + kSize, static_cast<uint32_t>(size));
    PutLEUInt32(h + kCounter, 0);
  } else {
    // A block that is already built keeps its data and counter, provided identity and size agree.
    const unsigned long valid = ValidateHeader(where);
    if (valid != kIpcOk) return valid;
  }
  Attach(name, where);
  return kIpcOk;
}

unsigned long CShareMemory::PlaceForCreate(unsigned long size, Location* where) {
  uint8_t* start = SegmentStart();
  where->size = size;
  if (slot_ == kManagerSlot) {
    if (kHeaderSize + size > SegmentSize()) return kIpcBadName;
    where->area = start;
    where->header = start;
    return kIpcOk;
  }
  uint8_t* area = SlotArea(slot_);
  if (area == nullptr || area[12] != AreaCheck(area)) return kIpcBadName;
  const uint32_t entry = AreaEntry(area, index_);
  // A recorded block is already part of the total, so its size is not added twice. The limit is
  // 65483 bytes: blocks of 40000 and 20000 leave 5483 for the third.
  const uint64_t total = AreaTotal(area) + (entry == 0 ? size : 0);
  if (total > kMaxAreaData) return kIpcBadName;
  if (LowerBlockMissing(area, index_)) return kIpcBadName;
  where->area = area;
  where->header = area + BlockOffset(area, index_);
  if (entry != 0 && entry != size) {
    // Another size is recorded: drop the block so that the next create builds it anew.
    where->header[kValid] = 0;
    SetAreaEntry(area, index_, 0);
    return kIpcBadName;
  }
  if (entry == 0) SetAreaEntry(area, index_, static_cast<uint32_t>(size));
  return kIpcOk;
}

unsigned long CShareMemory::Open(const std::string& name, bool, int) {
  if (name.empty()) return kIpcBadName;
  if (IsAttached()) return kIpcOk;
  const std::string base = BaseOf(name);
  if (blockLock_.OpenOrCreate(name + "_mtx") != kIpcOk) return kIpcNotOpen;
  // The segment lock is opened but not taken, because Open neither makes nor zeroes the segment.
  // Its result is passed on unchanged instead of being folded into kIpcNotOpen.
  const unsigned long segLock = segmentLock_.Open(base + "_mtx");
  if (segLock != kIpcOk) return segLock;
  const unsigned long rc = AttachSegment(base + "_shm", 0);
  if (rc != kIpcOk) return rc;
  if (!ParseBlockName(name, &slot_, &index_)) return kIpcBadName;
  ScopedLock<CProcessMutex> blockHeld(blockLock_);
  if (blockHeld.Result() != kIpcOk) return kIpcNotOpen;

  Location where;
  const unsigned long placed = PlaceForOpen(&where);
  if (placed != kIpcOk) return placed;
  if (where.header[kValid] != 1) {
    // A size is recorded but no finished header stands there; dropping the entry lets the next
    // Create start afresh.
    InvalidateAt(where);
    return kIpcMissing;
  }
  const unsigned long valid = ValidateHeader(where);
  if (valid != kIpcOk) return valid;
  Attach(name, where);
  return kIpcOk;
}

unsigned long CShareMemory::PlaceForOpen(Location* where) {
  uint8_t* start = SegmentStart();
  if (slot_ == kManagerSlot) {
    where->area = start;
    where->header = start;
    where->size = GetLEUInt32(start + kSize);
    // The manager's block has no area entry, so its size comes from its own header and has to be
    // checked against the segment.
    if (kHeaderSize + where->size > SegmentSize()) return kIpcBadName;
    return kIpcOk;
  }
  uint8_t* area = SlotArea(slot_);
  if (area == nullptr || area[12] != AreaCheck(area)) return kIpcBadName;
  if (AreaTotal(area) > kMaxAreaData) return kIpcBadName;
  where->area = area;
  where->size = AreaEntry(area, index_);
  if (where->size == 0) return kIpcMissing;
  if (LowerBlockMissing(area, index_)) return kIpcBadName;
  where->header = area + BlockOffset(area, index_);
  return kIpcOk;
}

// Checks an existing header against this block's identity and size; a mismatch
// invalidates it so that the next create rebuilds it.
unsigned long CShareMemory::ValidateHeader(const Location& where) {
  const uint8_t* h = where.header;
  const bool identity = h[kValid] == 1 && h[kCheck] == (h[kValid] ^ h[kSlot] ^ h[kIndex]) &&
                        h[kSlot] == slot_ && h[kIndex] == index_;
  if (!identity || GetLEUInt32(h + kSize) != where.size) {
    InvalidateAt(where);
    return kIpcBadName;
  }
  return kIpcOk;
}

void CShareMemory::InvalidateAt(const Location& where) {
  where.header[kValid] = 0;
  // For the manager, area is the segment start, where writing an entry would overwrite its own
  // header.
  if (slot_ != kManagerSlot) SetAreaEntry(where.area, index_, 0);
}

void CShareMemory::Attach(const std::string& name, const Location& where) {
  name_ = name;
  area_ = where.area;
  header_ = where.header;
  data_ = header_ + kHeaderSize;
  size_ = where.size;
  // Changes made before the attach count as seen.
  lastSeen_ = GetLEUInt32(header_ + kCounter);
}

// Leaves slot_, index_ and area_ as they are: Remove still needs slot_ after a Close, and
// WriterMark tests header_ before it uses area_.
void CShareMemory::Forget() {
  name_.clear();
  header_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  lastSeen_ = 0;
}

unsigned long CShareMemory::Reset() {
  // Create is what sets segmentLength_, so an object that merely opened its block cannot reset the
  // segment.
  if (segmentLength_ == 0) return kIpcMissing;
  if (slot_ != kManagerSlot) return kIpcBadName;
  uint8_t* start = SegmentStart();
  if (start == nullptr) return kIpcMissing;
  // This wipes the slot areas as well, so the store blocks have to be created again afterwards.
  std::memset(start, 0, SegmentSize());
  start[kValid] = 1;
  start[kSlot] = kManagerSlot;
  start[kIndex] = kManagerIndex;
  start[kCheck] = 1 ^ kManagerSlot ^ kManagerIndex;
  PutLEUInt32(start + kSize, static_cast<uint32_t>(size_));
  PutLEUInt32(start + kCounter, 0);
  lastSeen_ = 0;
  return kIpcOk;
}

unsigned long CShareMemory::Clear() {
  if (IsAttached()) {
    // Has to come before Forget, since the mark is reached only while header_ is set. The
    // manager's index is 3, so it does not enter here.
    if (index_ == 0) SetWriterMark(0);
    std::memset(header_, 0, kHeaderSize + size_);
    if (slot_ != kManagerSlot) SetAreaEntry(area_, index_, 0);
  }
  Forget();
  area_ = nullptr;
  slot_ = 255;
  index_ = 255;
  return kIpcOk;
}

// The segment stays attached, because other blocks of the process use the same attachment.
unsigned long CShareMemory::Close() {
  Forget();
  blockLock_.Close();
  return kIpcOk;
}

unsigned long CShareMemory::Lock() { return blockLock_.Lock() == kIpcOk ? kIpcOk : kIpcNotOpen; }

unsigned long CShareMemory::Unlock() { return blockLock_.Unlock() == kIpcOk ? kIpcOk : kIpcNotOpen; }

uint32_t CShareMemory::GetChangeCounter() const {
  return header_ == nullptr ? 0 : GetLEUInt32(header_ + kCounter);
}

uint32_t CShareMemory::IncrementChangeCounter() {
  if (header_ == nullptr) return 0;
  // The read and the write are separate steps, so callers need the block's lock or two increments
  // can merge into one. After 4294967295 the counter wraps to 0: compare it for a difference, not
  // for order.
  const uint32_t next = GetLEUInt32(header_ + kCounter) + 1;
  PutLEUInt32(header_ + kCounter, next);
  lastSeen_ = next;
  return next;
}

uint32_t* CShareMemory::WriterMark() const {
  if (header_ == nullptr || area_ == nullptr || slot_ == kManagerSlot) return nullptr;
  return AreaWriterMark(area_);
}

uint32_t CShareMemory::GetWriterMark() const {
  const uint32_t* mark = WriterMark();
  return mark == nullptr ? 0 : __atomic_load_n(mark, __ATOMIC_SEQ_CST);
}

void CShareMemory::SetWriterMark(uint32_t pid) {
  if (uint32_t* mark = WriterMark()) __atomic_store_n(mark, pid, __ATOMIC_SEQ_CST);
}

unsigned long CShareMemory::Remove() {
  // Only the manager's object may take the segment away. Other blocks of this process are not told
  // and keep their pointers, so they have to be closed first.
  if (slot_ != kManagerSlot) return kIpcBadName;
  if (SegmentStart() != nullptr) {
    blockLock_.Destroy();
    segmentLock_.Destroy();
    ProcessSegment& seg = Segment();
    std::lock_guard<std::mutex> hold(seg.mutex);
    seg.segment.Remove();
    seg.name.clear();
  }
  Forget();
  return kIpcOk;
}
