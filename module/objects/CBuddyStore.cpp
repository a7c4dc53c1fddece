#include "objects/CBuddyStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/ModuleConfig.h"
#include "core/VendorInterface.h"
#include "crypto/SecureWipe.h"
#include "objects/CP11ObjBase.h"
#include "objects/CStoreOwner.h"
#include "objects/DirectoryWritePlan.h"
#include "objects/StoreChange.h"
#include "objects/StoreDirectory.h"
#include "tokens/CTokenBase.h"

CBuddyStore::CBuddyStore(CTokenBase* token, CStoreOwner* owner, bool firstProcess, const std::string& ipcBase)
    : CStoreBase(token, owner), firstProcess_(firstProcess), ipcBase_(ipcBase.empty() ? IpcBaseName() : ipcBase) {}

CBuddyStore::~CBuddyStore() = default;

uint16_t CBuddyStore::FileId(CTokenBase* token, int kind) { return token->GetFileId(kind); }

int CBuddyStore::KindOf(const CP11ObjBase& object) { return object.IsPrivate() ? kPrivateKind : kPublicKind; }

// An event that tells of a write waits while a change is open: the change may still be
// given back. A failure is told at once.
void CBuddyStore::PostEvent(CK_ULONG code, CK_ULONG extra) {
  if (!savepoints_.empty() && code != kSlotEventStoreWriteFailed) {
    heldEvents_.emplace_back(code, extra);
    return;
  }
  if (owner_ != nullptr) owner_->PostSlotEvent(code, extra);
}

// --- Blocks -----------------------------------------------------------------------------------

std::string CBuddyStore::StoreSegmentName(int index) const {
  const unsigned long slot = owner_ == nullptr ? 0 : owner_->GetSlotId();
  char name[160];
  std::snprintf(name, sizeof name, "%s_%lX_%X", ipcBase_.c_str(), slot, static_cast<unsigned>(index));
  return name;
}

CK_RV CBuddyStore::AttachOrCreate(int index, unsigned long size) {
  CShareMemory& block = blocks_[index];
  if (block.IsAttached()) return CKR_OK;
  const std::string name = StoreSegmentName(index);
  if (block.Open(name, firstProcess_) == kIpcOk) return CKR_OK;
  return block.Create(name, size, firstProcess_) == kIpcOk ? CKR_OK : CKR_HOST_MEMORY;
}

bool CBuddyStore::HeaderBlockUsable() const {
  return blocks_[0].IsAttached() && blocks_[0].GetSize() >= StoreDirectory::kHeaderFileSize;
}

// Block 0 holds the header file's image; a block or file shorter than the header record
// and both directories cannot be this store's.
CK_RV CBuddyStore::AttachHeaderBlock() {
  CShareMemory& block = blocks_[0];
  if (!block.IsAttached() && block.Open(StoreSegmentName(0), firstProcess_) != kIpcOk) {
    unsigned long size = 0;
    const CK_RV rv = token_->GetFileSize(FileId(token_, kHeaderKind), &size);
    if (rv != CKR_OK) return rv;
    if (size < StoreDirectory::kHeaderFileSize || size > CShareMemory::kMaxBlockSize) {
      return CKR_TOKEN_NOT_RECOGNIZED;
    }
    if (block.Create(StoreSegmentName(0), size, firstProcess_) != kIpcOk) return CKR_HOST_MEMORY;
  }
  if (!HeaderBlockUsable()) {
    block.Close();
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  return CKR_OK;
}

CK_RV CBuddyStore::LockBlock(int index, ScopedLock<CShareMemory>& held) {
  if (!blocks_[index].IsAttached()) return CKR_CANT_LOCK;
  return held.Lock(&blocks_[index]) == kIpcOk ? CKR_OK : CKR_CANT_LOCK;
}

void CBuddyStore::ForgetDirectories() {
  CShareMemory& block = blocks_[0];
  if (block.GetSize() > QmfsHeader::kSize) {
    std::memset(block.GetData() + QmfsHeader::kSize, 0, block.GetSize() - QmfsHeader::kSize);
  }
}

// --- Loading ----------------------------------------------------------------------------------

CK_RV CBuddyStore::Load() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return LoadPublic(false);
}

CK_RV CBuddyStore::Reload(bool publicPart) { return publicPart ? LoadPublic(false) : LoadPrivate(); }

CK_RV CBuddyStore::LoadPublic(bool bump) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = AttachHeaderBlock();
  if (rv != CKR_OK) return rv;
  ScopedLock<CShareMemory> headerHeld;
  if (LockBlock(0, headerHeld) != CKR_OK) return CKR_CANT_LOCK;
  CShareMemory& header = blocks_[0];

  if (seen_[0] != 0 || header.GetChangeCounter() != 0) {
    if (bump) header.IncrementChangeCounter();
  } else {
    const uint16_t fileId = FileId(token_, kHeaderKind);
    rv = token_->SelectFile(fileId);
    if (rv != CKR_OK) return rv;
    rv = token_->ReadBinary(fileId, header.GetData(), 0, header.GetSize());
    if (rv != CKR_OK) {
      // The counter stays 0, so the next load reads the header again.
      ForgetDirectories();
      return rv;
    }
    header.IncrementChangeCounter();
  }
  SyncView(kHeaderKind);

  // Whatever goes wrong with the public area leaves every process an empty store
  // rather than directories that name bytes nobody has.
  auto forgetAll = [&](CK_RV code) {
    ForgetDirectories();
    header.IncrementChangeCounter();
    SyncView(kHeaderKind);
    return code;
  };
  if (AttachOrCreate(kPublicKind, header_.PublicAreaSize()) != CKR_OK) return forgetAll(CKR_HOST_MEMORY);
  ScopedLock<CShareMemory> publicHeld;
  if (LockBlock(kPublicKind, publicHeld) != CKR_OK) return CKR_CANT_LOCK;
  CShareMemory& area = blocks_[kPublicKind];
  if (seen_[kPublicKind] != 0 || area.GetChangeCounter() != 0) {
    if (bump) area.IncrementChangeCounter();
  } else {
    rv = ReadArea(kPublicKind);
    if (rv != CKR_OK) return forgetAll(rv);
    area.IncrementChangeCounter();
  }
  SyncView(kPublicKind);
  return CKR_OK;
}

CK_RV CBuddyStore::LoadPrivate() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SyncView(kHeaderKind);
  if (AttachOrCreate(kPrivateKind, header_.PrivateAreaSize()) != CKR_OK) return CKR_HOST_MEMORY;
  ScopedLock<CShareMemory> held;
  if (LockBlock(kPrivateKind, held) != CKR_OK) return CKR_CANT_LOCK;
  CShareMemory& area = blocks_[kPrivateKind];
  if (seen_[kPrivateKind] == 0 && area.GetChangeCounter() == 0) {
    const CK_RV rv = ReadArea(kPrivateKind);
    if (rv != CKR_OK) return rv;
    area.IncrementChangeCounter();
  }
  SyncView(kPrivateKind);
  return CKR_OK;
}

CK_RV CBuddyStore::AttachPrivateSegment() {
  return AttachOrCreate(kPrivateKind, tokenInfo_.ulTotalPrivateMemory);
}

// Reads the ranges that records occupy from the token file into the area's block. Every
// range must lie inside both the file and the block.
CK_RV CBuddyStore::ReadArea(int kind) {
  ScopedLock<CStoreOwner> slot(owner_);
  if (slot.Result() != CKR_OK) return slot.Result();
  ScopedLock<CShareMemory> held;
  if (LockBlock(kind, held) != CKR_OK) return CKR_CANT_LOCK;
  CShareMemory& block = blocks_[kind];
  if (block.GetData() == nullptr) return CKR_HOST_MEMORY;

  ExtentMap& runs = Area(kind).readRuns;
  runs = Area(kind).used;
  runs.Coalesce();
  const ExtentMap::Ranges ranges = runs.Get();
  runs.Clear();
  if (ranges.empty()) return CKR_OK;

  const uint16_t fileId = FileId(token_, kind);
  CK_RV rv = token_->SelectFile(fileId);
  if (rv != CKR_OK) return rv;
  unsigned long fileSize = 0;
  rv = token_->GetFileSize(fileId, &fileSize);
  if (rv != CKR_OK) return rv;
  for (const auto& [offset, length] : ranges) {
    const uint64_t end = uint64_t(offset) + length;
    if (end > fileSize || end > block.GetSize()) return CKR_TOKEN_NOT_RECOGNIZED;
    rv = token_->ReadBinary(fileId, block.GetData() + offset, offset, length);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// --- Views --------------------------------------------------------------------------------------

// While a change is open, the views are the change's: they follow its copy, not the blocks.
bool CBuddyStore::SyncView(int kind) {
  if (image_) return false;
  CShareMemory& block = blocks_[kind];
  ScopedLock<CShareMemory> held;
  if (LockBlock(kind, held) != CKR_OK) return false;
  ScopedLock<CShareMemory> headerHeld;
  if (kind != kHeaderKind && LockBlock(0, headerHeld) != CKR_OK) return false;
  if (!HeaderBlockUsable()) return false;

  const uint32_t current = block.GetChangeCounter();
  const bool fresh = seen_[kind] == 0 && current == 0;
  if (!fresh && seen_[kind] == current) return false;
  if (kind == kHeaderKind) {
    std::memcpy(header_.bytes, block.GetData(), QmfsHeader::kSize);
    RebuildExtents();
    BuildTokenInfo(false);
  } else {
    RebuildRecords(kind);
  }
  seen_[kind] = current;
  return true;
}

// Rebuilds both areas' used extents and free bytes from the directories in block 0. What
// this process wrote and has not flushed stays pending: the blocks still hold it.
void CBuddyStore::RebuildExtents() {
  for (int kind : {kPublicKind, kPrivateKind}) RebuildUsed(kind);
}

// Every byte of the area that an entry names counts as used, also where the directory is
// damaged: entries that overlap or nest, two of one offset, one that reaches beyond the
// area (its part inside the area). So do the records an open change freed: the token's
// directory names them until the change is committed. New records never go there.
void CBuddyStore::RebuildUsed(int kind) {
  AreaView& area = Area(kind);
  const uint32_t areaSize = header_.AreaSize(kind);
  const StoreDirectory directory(Bytes(0), kind);
  area.used.Clear();
  for (int i = 0; i < directory.Count(); ++i) {
    const StoreDirectory::Entry e = directory.Get(i);
    if (e.length == 0 || e.offset >= areaSize) continue;
    area.used.Widen(e.offset, std::min<uint32_t>(e.length, areaSize - e.offset));
  }
  for (const auto& [offset, length] : area.freed.Get()) area.used.Widen(offset, length);
  uint64_t sum = 0;
  for (const auto& [offset, length] : area.used.Get()) sum += length;
  area.freeBytes = sum > areaSize ? 0 : areaSize - sum;
  area.used.Insert(0, 0);
  area.used.Insert(areaSize, 0);
}

uint8_t* CBuddyStore::Bytes(int kind) {
  if (image_ && !(*image_)[kind].empty()) return (*image_)[kind].data();
  return blocks_[kind].GetData();
}

bool CBuddyStore::EnsureImage(int kind) {
  if (!image_) {
    // The change starts from the blocks as every process sees them now.
    for (int index = 0; index < 3; ++index) {
      if (blocks_[index].IsAttached()) SyncView(index);
    }
    image_.emplace();
  }
  for (int index : {kHeaderKind, kind}) {
    SecretBytes& copy = (*image_)[index];
    if (!copy.empty()) continue;
    const CShareMemory& block = blocks_[index];
    ScopedLock<CShareMemory> held;
    if (LockBlock(index, held) != CKR_OK || block.GetData() == nullptr) return false;
    copy.assign(block.GetData(), block.GetData() + block.GetSize());
    imageCounters_[index] = block.GetChangeCounter();
  }
  return true;
}

void CBuddyStore::RebuildViews() {
  for (AreaView& area : areas_) {
    area.placed.Clear();
    area.freed.Clear();
  }
  for (int index = 0; index < 3; ++index) {
    if (!blocks_[index].IsAttached()) continue;
    // A seen counter that differs from the block's makes its view be built again.
    seen_[index] = blocks_[index].GetChangeCounter() + 1;
    SyncView(index);
  }
}

void CBuddyStore::RebuildRecords(int kind) {
  AreaView& area = Area(kind);
  area.records.clear();
  const CShareMemory& block = blocks_[kind];
  const uint64_t limit = std::min<uint64_t>(header_.AreaSize(kind), block.GetSize());
  StoreDirectory directory(Bytes(0), kind);
  for (int i = 0; i < directory.Count(); ++i) {
    const StoreDirectory::Entry e = directory.Get(i);
    if (e.length == 0 || uint64_t(e.offset) + e.length > limit) continue;
    const uint8_t* from = Bytes(kind) + e.offset;
    area.records.emplace(e.offset, SecretBytes(from, from + e.length));
  }
}

void CBuddyStore::ResetViews() {
  for (AreaView& area : areas_) {
    area.records.clear();
    area.used.Clear();
    area.placed.Clear();
    area.freed.Clear();
    area.readRuns.Clear();
  }
  // Whatever was pending belonged to blocks that are gone.
  image_.reset();
  for (ExtentMap& wipe : wipes_) wipe.Clear();
  rewriteHeaderFile_ = false;
}

void CBuddyStore::Detach() {
  tokenInfo_.flags = 0;
  for (CShareMemory& block : blocks_) block.Close();
  ResetViews();
  seen_.fill(0);
}

CK_RV CBuddyStore::DetachAndWait() {
  // Whoever clears the blocks (the process that saw the token go) may still be at it.
  constexpr int kTries = 31;
  constexpr auto kPause = std::chrono::milliseconds(100);
  Detach();
  for (int index = 0; index < 3; ++index) {
    for (int tries = 1;; ++tries) {
      CShareMemory probe;
      if (probe.Open(StoreSegmentName(index), firstProcess_) != kIpcOk) break;  // gone
      probe.Close();
      if (tries == kTries) return CKR_CANT_LOCK;
      std::this_thread::sleep_for(kPause);
    }
  }
  return CKR_OK;
}

CK_RV CBuddyStore::ClearSegments() {
  // Every block is attached before any is cleared: once block 0 is gone the blocks
  // after it can no longer be found.
  for (int i = 0; i < 3; ++i) {
    if (!blocks_[i].IsAttached()) blocks_[i].Open(StoreSegmentName(i), firstProcess_);
  }
  // A block is cleared only under its lock; one whose lock cannot be had keeps what it
  // holds, and the call says so.
  CK_RV rv = CKR_OK;
  for (int i = 0; i < 3; ++i) {
    CShareMemory& block = blocks_[i];
    if (!block.IsAttached()) continue;
    ScopedLock<CShareMemory> held;
    if (LockBlock(i, held) != CKR_OK) {
      rv = CKR_CANT_LOCK;
      continue;
    }
    if (block.Clear() != kIpcOk) rv = CKR_GENERAL_ERROR;
  }
  Detach();
  return rv;
}

// --- Changes ---------------------------------------------------------------------------------------

CBuddyStore::Savepoint CBuddyStore::Capture() const { return Savepoint{image_, areas_, header_, tokenInfo_, seen_}; }

void CBuddyStore::Restore(Savepoint&& savepoint) {
  image_ = std::move(savepoint.image);
  areas_ = std::move(savepoint.areas);
  header_ = savepoint.header;
  tokenInfo_ = savepoint.tokenInfo;
  seen_ = savepoint.seen;
}

void CBuddyStore::BeginChange() { savepoints_.push_back(Capture()); }

void CBuddyStore::KeepChange() {
  if (savepoints_.empty()) return;
  savepoints_.pop_back();
  if (savepoints_.empty()) PostHeldEvents();
}

void CBuddyStore::DropChange() {
  if (savepoints_.empty()) return;
  Restore(std::move(savepoints_.back()));
  savepoints_.pop_back();
  if (!savepoints_.empty()) return;
  heldEvents_.clear();
  // Views as the blocks give them; the slot's objects follow once the caller is done.
  if (!image_) RebuildViews();
  ObjectsToRebuild();
}

CK_RV CBuddyStore::CommitChange() {
  if (savepoints_.empty()) return CKR_OK;
  savepoints_.pop_back();
  if (!savepoints_.empty()) return CKR_OK;  // the enclosing change writes it
  const CK_RV rv = WriteChange();
  if (rv != CKR_OK) {
    heldEvents_.clear();
    ObjectsToRebuild();
    return rv;
  }
  PostHeldEvents();
  return CKR_OK;
}

// The next load of the objects rebuilds both areas', whoever calls it first.
void CBuddyStore::ObjectsToRebuild() {
  for (AreaView& area : areas_) area.reload = true;
  objectsStale_ = true;
}

void CBuddyStore::SettleObjects() {
  if (!savepoints_.empty() || !objectsStale_) return;
  objectsStale_ = false;
  if (owner_ != nullptr && token_ != nullptr) LoadTokenObjects();
}

void CBuddyStore::PostHeldEvents() {
  std::vector<std::pair<CK_ULONG, CK_ULONG>> events;
  events.swap(heldEvents_);
  for (const auto& [code, extra] : events) PostEvent(code, extra);
}

CK_RV CBuddyStore::Flush() {
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  return change.Commit();
}

CK_RV CBuddyStore::Commit(CK_OBJECT_HANDLE handle) {
  PostEvent(kSlotEventStoreWriteBegin, 1);
  const CK_RV rv = Flush();
  if (rv == CKR_OK && handle != 0) PostEvent(kSlotEventObjectWritten, handle);
  PostEvent(rv == CKR_OK ? kSlotEventStoreWriteDone : kSlotEventStoreWriteFailed, 1);
  return rv;
}

// --- Writing a change --------------------------------------------------------------------------------

CK_RV CBuddyStore::WriteChange() {
  if (!image_) return token_ == nullptr ? CKR_OK : WriteRecords();
  // Changes are made under the slot's lock, so no other process writes meanwhile. A
  // change left pending while one did was made on blocks that are gone: writing it would
  // undo the other's.
  for (int index = 0; index < 3; ++index) {
    if ((*image_)[index].empty() || blocks_[index].GetChangeCounter() == imageCounters_[index]) continue;
    image_.reset();
    RebuildViews();
    return CKR_GENERAL_ERROR;
  }
  std::array<ExtentMap, 2> freed = {Area(kPublicKind).freed, Area(kPrivateKind).freed};
  std::vector<uint8_t> onToken;
  if (HeaderBlockUsable()) {
    ScopedLock<CShareMemory> held;
    if (LockBlock(0, held) == CKR_OK) onToken.assign(blocks_[0].GetData(), blocks_[0].GetData() + blocks_[0].GetSize());
  }
  CK_RV rv = token_ == nullptr ? CKR_TOKEN_NOT_PRESENT : onToken.empty() ? CKR_CANT_LOCK : CKR_OK;
  if (rv == CKR_OK) rv = WriteRecords();
  if (rv == CKR_OK) rv = WriteHeaderFile(&onToken);
  const SecretBytes& wanted = (*image_)[kHeaderKind];
  // A write whose answer was lost may still have been carried out: what the token holds
  // decides.
  const bool whole = !onToken.empty() && wanted.size() == onToken.size() &&
                     std::equal(wanted.begin(), wanted.end(), onToken.begin());
  if (!onToken.empty()) Publish(onToken);
  image_.reset();
  RebuildViews();
  if (!whole) return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  WipeFreed(freed);
  return CKR_OK;
}

CK_RV CBuddyStore::WriteRecords() {
  for (int kind : {kPublicKind, kPrivateKind}) {
    ExtentMap ranges = Area(kind).placed;
    for (const auto& [offset, length] : wipes_[AreaIndex(kind)].Get()) ranges.Widen(offset, length);
    if (ranges.Coalesce() == 0) continue;
    const CK_RV rv = WriteAreaRanges(kind, ranges.Get());
    if (rv != CKR_OK) return rv;
    wipes_[AreaIndex(kind)].Clear();
  }
  return CKR_OK;
}

// Writes ranges of the area as this process sees it (its change's copy, else the block).
CK_RV CBuddyStore::WriteAreaRanges(int kind, const ExtentMap::Ranges& ranges) {
  const uint64_t size = blocks_[kind].GetSize();
  const uint8_t* bytes = Bytes(kind);
  if (bytes == nullptr) return CKR_CANT_LOCK;
  const uint16_t fileId = FileId(token_, kind);
  CK_RV rv = token_->SelectFile(fileId);
  for (auto it = ranges.begin(); rv == CKR_OK && it != ranges.end(); ++it) {
    if (it->first >= size) continue;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(it->second, size - it->first));
    rv = token_->UpdateBinary(fileId, it->first, bytes + it->first, count);
  }
  return rv;
}

CK_RV CBuddyStore::WriteHeaderFile(std::vector<uint8_t>* onToken) {
  SecretBytes& wanted = (*image_)[kHeaderKind];
  if (wanted.size() != onToken->size()) return CKR_GENERAL_ERROR;
  const size_t piece = token_->GetWritePieceSize();
  std::vector<DirectoryWritePlan::Step> steps;
  if (rewriteHeaderFile_) {
    steps = DirectoryWritePlan::WholeFile(wanted.data(), wanted.size(), piece);
  } else {
    steps = DirectoryWritePlan(onToken->data(), wanted.data(), wanted.size(), piece).Steps();
  }
  if (steps.empty()) return CKR_OK;
  const uint16_t fileId = FileId(token_, kHeaderKind);
  CK_RV rv = token_->SelectFile(fileId);
  if (rv != CKR_OK) return rv;
  for (const DirectoryWritePlan::Step& step : steps) {
    rv = token_->UpdateBinary(fileId, step.offset, step.bytes.data(), step.bytes.size());
    if (rv != CKR_OK) {
      ReadBack(step.offset, step.bytes.size(), onToken);
      return rv;
    }
    std::copy(step.bytes.begin(), step.bytes.end(), onToken->begin() + static_cast<long>(step.offset));
  }
  rewriteHeaderFile_ = false;
  return CKR_OK;
}

void CBuddyStore::ReadBack(size_t offset, size_t length, std::vector<uint8_t>* onToken) {
  std::vector<uint8_t> read(length);
  const uint16_t fileId = FileId(token_, kHeaderKind);
  if (token_->SelectFile(fileId) != CKR_OK || token_->ReadBinary(fileId, read.data(), offset, length) != CKR_OK) {
    return;  // not to be read: taken as not written, the likelier of the two
  }
  std::copy(read.begin(), read.end(), onToken->begin() + static_cast<long>(offset));
}

void CBuddyStore::Publish(const std::vector<uint8_t>& onToken) {
  if (onToken.size() != blocks_[0].GetSize()) return;
  // An area whose directory changed is built again by every process, as one whose bytes did.
  std::array<bool, 3> moved{};  // the header block's own bytes tell for it
  {
    ScopedLock<CShareMemory> held;
    if (LockBlock(0, held) != CKR_OK) return;
    auto differs = [&](size_t offset, size_t length) {
      return std::memcmp(blocks_[0].GetData() + offset, onToken.data() + offset, length) != 0;
    };
    moved[kPublicKind] = differs(StoreDirectory::kPublicOffset, StoreDirectory::kPublicDirectorySize);
    moved[kPrivateKind] = differs(StoreDirectory::kPrivateOffset, StoreDirectory::kPrivateDirectorySize);
  }
  auto put = [this, &moved](int index, const uint8_t* bytes) {
    CShareMemory& block = blocks_[index];
    ScopedLock<CShareMemory> held;
    if (LockBlock(index, held) != CKR_OK || block.GetData() == nullptr) return;
    const bool differs = bytes != nullptr && std::memcmp(block.GetData(), bytes, block.GetSize()) != 0;
    if (differs) std::memcpy(block.GetData(), bytes, block.GetSize());
    if (differs || moved[index]) block.IncrementChangeCounter();
  };
  // The areas first: their new records lie where the blocks' directories name nothing yet.
  for (int kind : {kPublicKind, kPrivateKind}) {
    const SecretBytes& copy = (*image_)[kind];
    const bool usable = !copy.empty() && copy.size() == blocks_[kind].GetSize();
    put(kind, usable ? copy.data() : nullptr);
  }
  put(kHeaderKind, onToken.data());
}

void CBuddyStore::WipeFreed(const std::array<ExtentMap, 2>& freed) {
  for (int kind : {kPublicKind, kPrivateKind}) {
    CShareMemory& block = blocks_[kind];
    ScopedLock<CShareMemory> held;
    if (LockBlock(kind, held) != CKR_OK || block.GetData() == nullptr) continue;
    ExtentMap& wipe = wipes_[AreaIndex(kind)];
    for (const auto& [offset, length] : freed[AreaIndex(kind)].Get()) {
      // Bytes that another entry (a damaged directory's) still names stay.
      for (const auto& [from, count] : Area(kind).used.Uncovered(offset, length)) {
        if (from >= block.GetSize()) continue;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, block.GetSize() - from));
        SecureWipe(block.GetData() + from, n);
        wipe.Widen(from, n);
      }
    }
  }
  // Nothing names these bytes any more: a wipe that fails is written again later.
  if (token_ != nullptr) WriteRecords();
}
