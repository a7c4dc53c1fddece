#include "objects/CBuddyStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/ModuleConfig.h"
#include "core/VendorInterface.h"
#include "objects/CP11ObjBase.h"
#include "objects/CStoreOwner.h"
#include "objects/StoreDirectory.h"
#include "tokens/CTokenBase.h"

CBuddyStore::CBuddyStore(CTokenBase* token, CStoreOwner* owner, bool firstProcess, const std::string& ipcBase)
    : CStoreBase(token, owner), firstProcess_(firstProcess), ipcBase_(ipcBase.empty() ? IpcBaseName() : ipcBase) {}

CBuddyStore::~CBuddyStore() = default;

uint16_t CBuddyStore::FileId(CTokenBase* token, int kind) { return token->GetFileId(kind); }

int CBuddyStore::KindOf(const CP11ObjBase& object) { return object.IsPrivate() ? kPrivateKind : kPublicKind; }

void CBuddyStore::PostEvent(CK_ULONG code, CK_ULONG extra) {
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

bool CBuddyStore::SyncView(int kind) {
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
// area (its part inside the area). New records never go there.
void CBuddyStore::RebuildUsed(int kind) {
  AreaView& area = Area(kind);
  const uint32_t areaSize = header_.AreaSize(kind);
  const StoreDirectory directory(blocks_[0].GetData(), kind);
  area.used.Clear();
  for (int i = 0; i < directory.Count(); ++i) {
    const StoreDirectory::Entry e = directory.Get(i);
    if (e.length == 0 || e.offset >= areaSize) continue;
    area.used.Widen(e.offset, std::min<uint32_t>(e.length, areaSize - e.offset));
  }
  uint64_t sum = 0;
  for (const auto& [offset, length] : area.used.Get()) sum += length;
  area.freeBytes = sum > areaSize ? 0 : areaSize - sum;
  area.used.Insert(0, 0);
  area.used.Insert(areaSize, 0);
}

void CBuddyStore::RebuildRecords(int kind) {
  AreaView& area = Area(kind);
  area.records.clear();
  const CShareMemory& block = blocks_[kind];
  const uint64_t limit = std::min<uint64_t>(header_.AreaSize(kind), block.GetSize());
  StoreDirectory directory(blocks_[0].GetData(), kind);
  for (int i = 0; i < directory.Count(); ++i) {
    const StoreDirectory::Entry e = directory.Get(i);
    if (e.length == 0 || uint64_t(e.offset) + e.length > limit) continue;
    const uint8_t* from = block.GetData() + e.offset;
    area.records.emplace(e.offset, SecretBytes(from, from + e.length));
  }
}

void CBuddyStore::ResetViews() {
  for (AreaView& area : areas_) {
    area.records.clear();
    area.used.Clear();
    area.dirty.Clear();
    area.readRuns.Clear();
    area.directoryDirty = false;
  }
  headerDirty_ = false;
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

// --- Flushing ------------------------------------------------------------------------------------

CK_RV CBuddyStore::Flush() {
  CK_RV rv = FlushArea(kPublicKind);
  if (rv != CKR_OK) return rv;
  rv = FlushArea(kPrivateKind);
  if (rv != CKR_OK) return rv;
  return FlushHeader();
}

// Writes the area's pending ranges. A range leaves the pending map only once it is on
// the token, so a failed write is tried again by the next flush; until then the header
// file is not written and the token's directories keep naming the old records only.
CK_RV CBuddyStore::FlushArea(int kind) {
  AreaView& area = Area(kind);
  if (area.dirty.Empty()) return CKR_OK;
  ScopedLock<CShareMemory> held;
  if (LockBlock(kind, held) != CKR_OK) return CKR_CANT_LOCK;
  CShareMemory& block = blocks_[kind];
  const uint16_t fileId = FileId(token_, kind);
  const CK_RV selected = token_->SelectFile(fileId);
  if (selected != CKR_OK) return selected;
  if (area.dirty.Coalesce() == 0) {
    area.dirty.Clear();
    return CKR_OK;
  }
  const ExtentMap::Ranges ranges = area.dirty.Get();
  for (const auto& [offset, length] : ranges) {
    if (offset >= block.GetSize()) {
      area.dirty.Erase(offset);
      continue;
    }
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, block.GetSize() - offset));
    const CK_RV rv = token_->UpdateBinary(fileId, offset, block.GetData() + offset, count);
    if (rv != CKR_OK) return rv;
    area.dirty.Erase(offset);
    block.IncrementChangeCounter();
  }
  return CKR_OK;
}

CK_RV CBuddyStore::FlushHeader() {
  struct Part {
    bool* dirty;
    size_t offset;
    size_t length;
  };
  const Part parts[] = {
      {&headerDirty_, 0, QmfsHeader::kSize},
      {&Area(kPublicKind).directoryDirty, StoreDirectory::kPublicOffset, StoreDirectory::kPublicDirectorySize},
      {&Area(kPrivateKind).directoryDirty, StoreDirectory::kPrivateOffset, StoreDirectory::kPrivateDirectorySize},
  };
  if (!headerDirty_ && !*parts[1].dirty && !*parts[2].dirty) return CKR_OK;
  ScopedLock<CShareMemory> held;
  if (LockBlock(0, held) != CKR_OK) return CKR_CANT_LOCK;
  if (!HeaderBlockUsable()) return CKR_TOKEN_NOT_RECOGNIZED;
  const uint16_t fileId = FileId(token_, kHeaderKind);
  CK_RV rv = token_->SelectFile(fileId);
  if (rv != CKR_OK) return rv;
  for (const Part& part : parts) {
    if (!*part.dirty) continue;
    rv = token_->UpdateBinary(fileId, part.offset, blocks_[0].GetData() + part.offset, part.length);
    if (rv != CKR_OK) return rv;
    *part.dirty = false;
  }
  blocks_[0].IncrementChangeCounter();
  return CKR_OK;
}

CK_RV CBuddyStore::Commit(CK_OBJECT_HANDLE handle) {
  PostEvent(kSlotEventStoreWriteBegin, 1);
  const CK_RV rv = Flush();
  if (rv == CKR_OK && handle != 0) PostEvent(kSlotEventObjectWritten, handle);
  PostEvent(rv == CKR_OK ? kSlotEventStoreWriteDone : kSlotEventStoreWriteFailed, 1);
  return rv;
}
