#include "objects/CBuddyStore.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "api/CopyPadded.h"
#include "api/FormatTokenParams.h"
#include "api/ModuleConfig.h"
#include "api/VendorDefs.h"
#include "objects/CBuddyPath.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CStoreOwner.h"
#include "objects/CertIndexTables.h"
#include "objects/StoreDirectory.h"
#include "objects/StoreObjectClasses.h"
#include "platform/ByteUtils.h"
#include "platform/Settings.h"
#include "tokens/CTokenBase.h"

namespace {

// Slot events this store posts to the other processes.
constexpr CK_ULONG kEventObjectCreated = 3;
constexpr CK_ULONG kEventObjectDestroyed = 4;
constexpr CK_ULONG kEventWriteBegin = 259;
constexpr CK_ULONG kEventWriteDone = 260;
constexpr CK_ULONG kEventWriteFailed = 261;

constexpr CK_ULONG kSm2KeyPairKind = 0x10009;
constexpr uint32_t kPinToBeChangedFlags = CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_TO_BE_CHANGED;
constexpr size_t kInitialUserPinSize = 16;

// Labels of the certificate index objects, each compared with its terminating zero.
constexpr char kFirstIndexLabel[] = "3AEBAB25";
constexpr char kSecondIndexLabel[] = "3AEBAB26";
constexpr size_t kIndexLabelSize = sizeof kFirstIndexLabel;

// The class of an object; false when it has none.
bool ClassOf(const CP11ObjBase& object, CK_ULONG* cls) {
  const CP11ObjAttr* attr = object.GetAttribute(CKA_CLASS);
  if (attr == nullptr || attr->GetLength() == 0) return false;
  *cls = attr->GetUlong();
  return true;
}

bool HasIndexLabel(const CP11ObjBase& object, const char* label) {
  CK_ULONG cls = 0;
  if (!ClassOf(object, &cls) || cls != CKO_DATA) return false;
  const CP11ObjAttr* attr = object.GetAttribute(CKA_LABEL);
  return attr != nullptr && attr->GetLength() >= kIndexLabelSize &&
         std::memcmp(attr->GetValue(), label, kIndexLabelSize) == 0;
}

// The reserved public directory entry of an index object, or -1 for any other object.
int IndexEntryOf(const CP11ObjBase& object) {
  if (object.IsPrivate()) return -1;
  if (HasIndexLabel(object, kFirstIndexLabel)) return StoreDirectory::kFirstIndexEntry;
  if (HasIndexLabel(object, kSecondIndexLabel)) return StoreDirectory::kSecondIndexEntry;
  return -1;
}

CBuddyPath* PathOf(const CP11ObjBase& object) { return dynamic_cast<CBuddyPath*>(object.GetPath()); }

// The token's file id of a store file kind.
uint16_t FileId(CTokenBase* token, int kind) { return token->GetFileId(kind); }

}  // namespace

CBuddyStore::CBuddyStore(CTokenBase* token, CStoreOwner* owner, bool firstProcess, const std::string& ipcBase)
    : CStoreBase(token, owner), firstProcess_(firstProcess), ipcBase_(ipcBase.empty() ? IpcBaseName() : ipcBase) {}

CBuddyStore::~CBuddyStore() = default;

int CBuddyStore::KindOf(const CP11ObjBase& object) { return object.IsPrivate() ? kPrivateKind : kPublicKind; }

void CBuddyStore::PostEvent(CK_ULONG code, CK_ULONG extra) {
  if (owner_ != nullptr) owner_->PostSlotEvent(code, extra);
}

// --- Blocks -----------------------------------------------------------------------------------

std::string CBuddyStore::BlockName(int index) const {
  const unsigned long slot = owner_ == nullptr ? 0 : owner_->GetSlotId();
  char name[160];
  std::snprintf(name, sizeof name, "%s_%lX_%X", ipcBase_.c_str(), slot, static_cast<unsigned>(index));
  return name;
}

CK_RV CBuddyStore::AttachOrCreate(int index, unsigned long size) {
  CShareMemory& block = blocks_[index];
  if (block.IsAttached()) return CKR_OK;
  const std::string name = BlockName(index);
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
  if (!block.IsAttached() && block.Open(BlockName(0), firstProcess_) != kIpcOk) {
    unsigned long size = 0;
    const CK_RV rv = token_->GetFileSize(FileId(token_, kHeaderKind), &size);
    if (rv != CKR_OK) return rv;
    if (size < StoreDirectory::kHeaderFileSize || size > CShareMemory::kMaxBlockSize) {
      return CKR_TOKEN_NOT_RECOGNIZED;
    }
    if (block.Create(BlockName(0), size, firstProcess_) != kIpcOk) return CKR_HOST_MEMORY;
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

// Rebuilds both areas' used extents and free bytes from the directories in block 0. An
// entry whose record would reach beyond its area is damaged and counts as empty. What
// this process wrote and has not flushed stays pending: the blocks still hold it.
void CBuddyStore::RebuildExtents() {
  for (int kind : {kPublicKind, kPrivateKind}) {
    AreaView& area = Area(kind);
    const uint32_t areaSize = header_.AreaSize(kind);
    StoreDirectory directory(blocks_[0].GetData(), kind);
    area.used.Clear();
    uint64_t sum = 0;
    for (int i = 0; i < directory.Count(); ++i) {
      const StoreDirectory::Entry e = directory.Get(i);
      if (e.length == 0 || uint64_t(e.offset) + e.length > areaSize) continue;
      if (area.used.Insert(e.offset, e.length)) sum += e.length;
    }
    area.freeBytes = sum > areaSize ? 0 : areaSize - sum;
    area.used.Insert(0, 0);
    area.used.Insert(areaSize, 0);
  }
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

CK_RV CBuddyStore::ClearSegments() {
  // Every block is attached before any is cleared: once block 0 is gone the blocks
  // after it can no longer be found.
  for (int i = 0; i < 3; ++i) {
    if (!blocks_[i].IsAttached()) blocks_[i].Open(BlockName(i), firstProcess_);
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
  PostEvent(kEventWriteBegin, 1);
  const CK_RV rv = Flush();
  if (rv == CKR_OK && handle != 0) PostEvent(kEventObjectCreated, handle);
  PostEvent(rv == CKR_OK ? kEventWriteDone : kEventWriteFailed, 1);
  return rv;
}

// --- Placement ------------------------------------------------------------------------------------

CK_RV CBuddyStore::AllocateHandle(CP11ObjBase* object) {
  if (object == nullptr || owner_ == nullptr) return CKR_GENERAL_ERROR;
  if (object->GetHandle() != 0) return CKR_OK;
  const CK_OBJECT_HANDLE low = object->IsPrivate() ? 0x8001 : 1;
  const CK_OBJECT_HANDLE high = object->IsPrivate() ? CP11ObjBase::kMaxTokenHandle : 0x8000;
  // Every id in use: the objects', and those of records that were passed over when the
  // objects were loaded (a new object under such an id would be taken for a second
  // record of it).
  std::set<CK_OBJECT_HANDLE> taken;
  for (const auto& [handle, unused] : owner_->GetObjectMap()) taken.insert(handle);
  for (const auto& [offset, record] : Area(KindOf(*object)).records) {
    CK_ULONG id = 0;
    if (CP11ObjBase::GetRecordObjectId(record.data(), record.size(), &id)) taken.insert(id);
  }
  const auto above = taken.upper_bound(high);
  const CK_OBJECT_HANDLE largest = above == taken.begin() ? 0 : *std::prev(above);
  CK_OBJECT_HANDLE chosen = 0;
  if (largest < low) {
    chosen = low;
  } else if (largest < high) {
    chosen = largest + 1;
  } else {
    for (CK_OBJECT_HANDLE candidate = low; candidate <= high; ++candidate) {
      if (taken.count(candidate) == 0) {
        chosen = candidate;
        break;
      }
    }
  }
  if (chosen == 0) return CKR_GENERAL_ERROR;
  return object->SetHandle(chosen) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CBuddyStore::PlaceObject(CP11ObjBase* object) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const unsigned char* data = nullptr;
  CK_ULONG length = 0;
  if (!object->Serialize(&data, &length) || length == 0 || length > 0xFFFF) return CKR_GENERAL_ERROR;
  const SecretBytes record(data, data + length);
  uint32_t offset = 0;
  const CK_RV rv =
      PlaceRecord(KindOf(*object), record.data(), static_cast<uint32_t>(length), IndexEntryOf(*object), &offset);
  if (rv != CKR_OK) return rv;
  object->SetPath(std::make_unique<CBuddyPath>(offset, static_cast<uint32_t>(length)));
  return CKR_OK;
}

CK_RV CBuddyStore::PlaceRecord(int kind, const unsigned char* record, uint32_t length, int entry,
                               uint32_t* offset) {
  // Another process may have placed or removed records since this one last looked.
  SyncView(kHeaderKind);
  SyncView(kind);
  AreaView& area = Area(kind);
  if (area.freeBytes < length) return CKR_DEVICE_MEMORY;
  ScopedLock<CShareMemory> areaHeld;
  if (LockBlock(kind, areaHeld) != CKR_OK) return CKR_CANT_LOCK;
  ScopedLock<CShareMemory> headerHeld;
  if (LockBlock(0, headerHeld) != CKR_OK) return CKR_CANT_LOCK;
  if (!HeaderBlockUsable()) return CKR_CANT_LOCK;

  const std::optional<uint32_t> gap = area.used.FindGap(length);
  if (!gap || uint64_t(*gap) + length > blocks_[kind].GetSize()) return CKR_DEVICE_MEMORY;
  const uint32_t at = *gap;
  StoreDirectory directory(blocks_[0].GetData(), kind);
  const int target = directory.HasEntry(entry) ? entry : directory.FindFree();
  if (target < 0) return CKR_DEVICE_MEMORY;
  const bool replacesStartSentinel = at == 0 && area.used.Contains(0) && area.used.LengthAt(0) == 0;
  if (area.used.Contains(at) && !replacesStartSentinel) return CKR_GENERAL_ERROR;

  // A reserved entry may still name an earlier index record: that record leaves the
  // directory now, so its bytes are released as any freed record's are.
  const StoreDirectory::Entry displaced = directory.Get(target);
  directory.Set(target, StoreDirectory::Entry{static_cast<uint16_t>(at), static_cast<uint16_t>(length)});
  std::memcpy(blocks_[kind].GetData() + at, record, length);
  area.records.insert_or_assign(at, SecretBytes(record, record + length));
  area.freeBytes -= length;
  area.used.Set(at, length);
  area.dirty.Widen(at, length);
  area.directoryDirty = true;
  if (displaced.length != 0 && displaced.offset != at && directory.FindRecord(displaced.offset) < 0) {
    FreeRecord(kind, displaced.offset, target);
  }
  seen_[kind] = blocks_[kind].IncrementChangeCounter();
  seen_[0] = blocks_[0].IncrementChangeCounter();
  BuildTokenInfo(false);
  *offset = at;
  return CKR_OK;
}

CK_RV CBuddyStore::FreeRecord(int kind, uint32_t offset, int skipEntry) {
  SyncView(kHeaderKind);
  SyncView(kind);
  AreaView& area = Area(kind);
  const uint32_t length = area.used.LengthAt(offset);
  if (length == 0) return CKR_OBJECT_HANDLE_INVALID;
  ScopedLock<CShareMemory> areaHeld;
  if (LockBlock(kind, areaHeld) != CKR_OK) return CKR_CANT_LOCK;
  ScopedLock<CShareMemory> headerHeld;
  if (LockBlock(0, headerHeld) != CKR_OK) return CKR_CANT_LOCK;
  if (!HeaderBlockUsable()) return CKR_CANT_LOCK;

  StoreDirectory directory(blocks_[0].GetData(), kind);
  const int entry = directory.FindRecord(offset, skipEntry);
  if (entry < 0 && skipEntry < 0) return CKR_OBJECT_HANDLE_INVALID;
  if (entry >= 0) directory.Set(entry, StoreDirectory::Entry{});
  area.used.Erase(offset);
  area.freeBytes += length;
  area.records.erase(offset);

  // A freed record may have held key material: its bytes are zeroed in the block and,
  // with the next flush, in the token file. Bytes that another (damaged, overlapping)
  // entry still names are left alone.
  CShareMemory& block = blocks_[kind];
  for (const auto& [from, count] : area.used.Uncovered(offset, length)) {
    if (from >= block.GetSize()) continue;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, block.GetSize() - from));
    mbedtls_platform_zeroize(block.GetData() + from, n);
    area.dirty.Widen(from, n);
  }
  area.directoryDirty = true;
  area.used.Insert(0, 0);
  area.used.Insert(header_.AreaSize(kind), 0);
  seen_[0] = blocks_[0].IncrementChangeCounter();
  seen_[kind] = block.IncrementChangeCounter();
  BuildTokenInfo(false);
  return CKR_OK;
}

// Places the object's new record before the old one is freed, so a failure leaves the
// old record in place.
CK_RV CBuddyStore::Rewrite(CP11ObjBase* object, int entry) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  CBuddyPath* path = PathOf(*object);
  const unsigned char* data = nullptr;
  CK_ULONG length = 0;
  if (!object->Serialize(&data, &length) || length == 0 || length > 0xFFFF || path == nullptr) {
    return CKR_GENERAL_ERROR;
  }
  const SecretBytes record(data, data + length);
  const int kind = KindOf(*object);
  if (entry < 0) entry = IndexEntryOf(*object);
  if (kind == kPrivateKind) entry = -1;
  const uint32_t oldOffset = path->GetIndex();
  uint32_t offset = 0;
  CK_RV rv = PlaceRecord(kind, record.data(), static_cast<uint32_t>(length), entry, &offset);
  if (rv != CKR_OK) return rv;
  path->SetIndex(offset);
  path->SetLength(static_cast<uint32_t>(length));
  rv = FreeRecord(kind, oldOffset, entry);
  // Nothing left to free: the old record had already left the directory.
  return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_OK : rv;
}

CK_RV CBuddyStore::UpdateIndexObject(CP11ObjBase* object, bool firstIndex) {
  return Rewrite(object, firstIndex ? StoreDirectory::kFirstIndexEntry : StoreDirectory::kSecondIndexEntry);
}

bool CBuddyStore::InSlotMap(const CP11ObjBase* object) {
  if (owner_ == nullptr || object == nullptr) return false;
  const CStoreOwner::ObjectMap& objects = owner_->GetObjectMap();
  const auto found = objects.find(object->GetHandle());
  return found != objects.end() && found->second.get() == object;
}

void CBuddyStore::DropObject(CP11ObjBase* object) {
  if (InSlotMap(object)) owner_->GetObjectMap().erase(object->GetHandle());
}

CK_RV CBuddyStore::SaveObject(CP11ObjBase* object) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = PlaceObject(object);
  if (rv != CKR_OK) return rv;
  rv = Flush();
  if (rv != CKR_OK) return rv;
  PostEvent(kEventObjectCreated, object->GetHandle());
  return CKR_OK;
}

CK_RV CBuddyStore::NewContainer(CP11ObjBase* member, const unsigned char* name, CK_ULONG nameLen, int position,
                                bool wideMembers, CP11Obj_Container** out) {
  std::unique_ptr<CP11Obj_Container> container(new (std::nothrow) CP11Obj_Container(member->GetSlotId()));
  if (!container) return CKR_HOST_MEMORY;
  CK_RV rv = container->ApplyDefaultTemplate();
  if (rv != CKR_OK) return rv;
  const size_t width = wideMembers ? 8 : 4;
  std::vector<unsigned char> members(width * CP11Obj_Container::kPositions, 0);
  unsigned char* slot = members.data() + width * (position - 1);
  PutLEUInt32(slot, static_cast<uint32_t>(member->GetHandle()));
  if (wideMembers) PutLEUInt32(slot + 4, static_cast<uint32_t>(uint64_t(member->GetHandle()) >> 32));
  rv = container->SetAttribute(CKA_VALUE, members.data(), members.size());
  if (rv != CKR_OK) return rv;
  rv = container->SetAttribute(CKA_CONTAINER_NAME, name, nameLen);
  if (rv != CKR_OK) return rv;
  if (AllocateHandle(container.get()) != CKR_OK) return CKR_GENERAL_ERROR;
  CP11Obj_Container* raw = container.get();
  if (!owner_->GetObjectMap().emplace(raw->GetHandle(), std::move(container)).second) return CKR_GENERAL_ERROR;
  rv = PlaceObject(raw);
  if (rv != CKR_OK) {
    DropObject(raw);
    return rv;
  }
  *out = raw;
  return CKR_OK;
}

CK_RV CBuddyStore::CreateWithContainer(CP11ObjBase* object, bool wideMembers) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = SetDefaultContainerName(object);
  if (rv != CKR_OK) return rv;
  CK_ULONG cls = 0;
  if (!ClassOf(*object, &cls)) return CKR_TEMPLATE_INCOMPLETE;
  const bool member = cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;

  CP11Obj_Container* container = nullptr;
  bool created = false;
  int position = 0;
  uint32_t previous = 0;
  if (member) {
    const CP11ObjAttr* name = object->GetAttribute(CKA_CONTAINER_NAME);
    const char* text = name == nullptr ? nullptr : reinterpret_cast<const char*>(name->GetValue());
    if (text == nullptr || name->GetLength() == 0 || text[0] == '\0') return CKR_TEMPLATE_INCONSISTENT;
    position = StoreObjectClasses::ContainerPosition(*object, cls);
    container = owner_->FindContainerByName(std::string(text, strnlen(text, name->GetLength())));
    if (container != nullptr) {
      previous = container->GetMemberHandle(position);
      rv = container->SetMemberHandle(position, object->GetHandle());
      if (rv != CKR_OK) return rv;
    } else {
      rv = NewContainer(object, name->GetValue(), name->GetLength(), position, wideMembers, &container);
      if (rv != CKR_OK) return rv;
      created = true;
    }
  }
  // A failure from here on takes the container back to what it was, so that no
  // container names an object that has no record.
  auto undoContainer = [&] {
    if (container == nullptr) return;
    if (!created) {
      container->SetMemberHandle(position, previous);
      return;
    }
    if (CBuddyPath* path = PathOf(*container)) FreeRecord(kPublicKind, path->GetIndex());
    DropObject(container);
  };

  rv = PlaceObject(object);
  if (rv != CKR_OK) {
    PostEvent(kEventWriteFailed, cls);
    undoContainer();
    return rv;
  }
  if (member && !created) {
    // A container made above already carries the member in its record.
    rv = UpdateObject(container);
    if (rv != CKR_OK) {
      FreeRecord(KindOf(*object), PathOf(*object)->GetIndex());
      object->SetPath(nullptr);
      undoContainer();
      return rv;
    }
  }
  if (wideMembers) return CKR_OK;

  PostEvent(kEventWriteBegin, cls);
  rv = Flush();
  PostEvent(rv == CKR_OK ? kEventWriteDone : kEventWriteFailed, cls);
  if (rv != CKR_OK) return rv;
  PostEvent(kEventObjectCreated, object->GetHandle());
  return CKR_OK;
}

CK_RV CBuddyStore::CreateKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey) {
  const bool publicOnToken = publicKey != nullptr && publicKey->IsTokenObject();
  if (publicOnToken) {
    const CK_RV rv = CreateObject(publicKey);
    if (rv != CKR_OK) return rv;
  }
  if (privateKey != nullptr && privateKey->IsTokenObject()) {
    const CK_RV rv = CreateObject(privateKey);
    if (rv != CKR_OK) {
      if (publicOnToken) DestroyObject(publicKey);
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV CBuddyStore::SetDefaultContainerName(CP11ObjBase* object) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  return StoreObjectClasses::SetDefaultContainerName(*object);
}

CK_RV CBuddyStore::DestroyObject(CP11ObjBase* object) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (!InSlotMap(object)) return CKR_OBJECT_HANDLE_INVALID;
  CBuddyPath* path = PathOf(*object);
  if (path == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FreeRecord(KindOf(*object), path->GetIndex());
  if (rv != CKR_OK) return rv;

  CP11Obj_Container* container = owner_->FindContainerOfObject(object->GetHandle());
  if (container != nullptr) {
    const int position = container->FindMember(object->GetHandle());
    if (container->SetMemberHandle(position, 0) == CKR_OK && UpdateObject(container) == CKR_OK &&
        !container->HasMembers()) {
      if (!InSlotMap(container)) return CKR_OBJECT_HANDLE_INVALID;
      CBuddyPath* containerPath = PathOf(*container);
      if (containerPath == nullptr) return CKR_GENERAL_ERROR;
      rv = FreeRecord(kPublicKind, containerPath->GetIndex());
      if (rv != CKR_OK) return rv;
      DropObject(container);
    }
  }
  return Flush();
}

CK_RV CBuddyStore::DestroyContainer(const std::string& name) {
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  CP11Obj_Container* container = owner_->FindContainerByName(name);
  if (container == nullptr) return CKR_OK;
  if (!InSlotMap(container)) return CKR_OBJECT_HANDLE_INVALID;
  for (int position : {2, 5, 1, 4, 3, 6}) {
    const CK_RV rv = RemoveContainerMember(container, position);
    if (rv != CKR_OK) return rv;
  }
  CBuddyPath* path = PathOf(*container);
  if (path == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FreeRecord(kPublicKind, path->GetIndex());
  if (rv != CKR_OK) return rv;
  const CK_OBJECT_HANDLE handle = container->GetHandle();
  std::unique_ptr<CP11ObjBase> owned = std::move(owner_->GetObjectMap()[handle]);
  owner_->GetObjectMap().erase(handle);
  rv = Flush();
  if (rv == CKR_OK) PostEvent(kEventObjectDestroyed, handle);
  return rv;
}

CK_RV CBuddyStore::RemoveContainerMember(CP11Obj_Container* container, int position) {
  if (!InSlotMap(container)) return CKR_OBJECT_HANDLE_INVALID;
  const CK_OBJECT_HANDLE handle = container->GetMemberHandle(position);
  if (handle == 0) return CKR_OK;
  CStoreOwner::ObjectMap& objects = owner_->GetObjectMap();
  const auto found = objects.find(handle);
  if (found == objects.end() || !found->second) return CKR_OK;
  CP11ObjBase* member = found->second.get();
  CBuddyPath* path = PathOf(*member);
  if (!member->IsTokenObject() || path == nullptr) return CKR_GENERAL_ERROR;

  CK_ULONG cls = 0;
  if (ClassOf(*member, &cls) && cls == CKO_CERTIFICATE) {
    CK_ULONG position = 0, length = 0;
    if (!member->GetValueLocation(&position, &length)) return CKR_GENERAL_ERROR;
    CleanCertificateIndexes(static_cast<uint32_t>(path->GetIndex() + position),
                            static_cast<uint32_t>(length));
  }
  const CK_RV rv = FreeRecord(KindOf(*member), path->GetIndex());
  if (rv != CKR_OK) return rv;
  objects.erase(handle);
  PostEvent(kEventObjectDestroyed, handle);
  return CKR_OK;
}

CP11ObjBase* CBuddyStore::FindIndexObject(const char* label) {
  CP11ObjBase probe(owner_->GetSlotId());
  CK_ATTRIBUTE attr{CKA_LABEL, const_cast<char*>(label), kIndexLabelSize};
  if (probe.AddAttributes(&attr, 1) != CKR_OK) return nullptr;
  for (const auto& [handle, object] : owner_->GetObjectMap()) {
    if (object && object->IsTokenObject() && object->MatchTemplate(probe)) return object.get();
  }
  return nullptr;
}

// Takes a removed certificate out of the two index objects that locate certificate
// values in the public area.
void CBuddyStore::CleanCertificateIndexes(uint32_t valueOffset, uint32_t valueLength) {
  if (CP11ObjBase* table = FindIndexObject(kFirstIndexLabel)) {
    unsigned char bytes[CertIndexTables::kLocatorTableSize] = {};
    CK_ATTRIBUTE value{CKA_VALUE, bytes, sizeof bytes};
    if (table->GetAttributeValue(&value, 1) == CKR_OK) {
      CertIndexTables::ClearLocator(bytes, valueOffset, valueLength);
      if (table->SetAttribute(CKA_VALUE, bytes, sizeof bytes) == CKR_OK) UpdateIndexObject(table, true);
    }
  }
  if (CP11ObjBase* list = FindIndexObject(kSecondIndexLabel)) {
    const CP11ObjAttr* attr = list->GetAttribute(CKA_VALUE);
    if (attr == nullptr || attr->GetLength() == 0) return;
    std::vector<unsigned char> value(attr->GetValue(), attr->GetValue() + attr->GetLength());
    if (CertIndexTables::CutListEntry(&value, valueOffset, valueLength) &&
        list->SetAttribute(CKA_VALUE, value.data(), value.size()) == CKR_OK) {
      UpdateIndexObject(list, false);
    }
  }
}

// --- Loading objects ---------------------------------------------------------------------------------

CK_RV CBuddyStore::LoadObjects() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return LoadTokenObjects();
}

CK_RV CBuddyStore::LoadTokenObjects() {
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  if (!blocks_[0].IsAttached() || !blocks_[kPublicKind].IsAttached()) {
    const CK_RV rv = LoadPublic(true);
    if (rv != CKR_OK) return rv;
    for (AreaView& area : areas_) area.reload = true;
  }
  SyncView(kHeaderKind);
  if (!IsTokenInitialized()) return CKR_TOKEN_NOT_RECOGNIZED;

  std::set<CK_OBJECT_HANDLE> live;
  bool marked[3] = {false, false, false};
  auto collect = [&](int kind) {
    AreaView& area = Area(kind);
    const bool rebuilt = SyncView(kind);
    if (!rebuilt && !area.reload) return;
    area.reload = false;
    marked[kind] = true;
    for (const auto& [offset, record] : area.records) {
      CK_ULONG id = 0;
      if (CP11ObjBase::GetRecordObjectId(record.data(), record.size(), &id) && id != 0) live.insert(id);
    }
  };
  collect(kPublicKind);
  if (owner_->IsUserLoggedIn()) {
    if (!blocks_[kPrivateKind].IsAttached()) {
      const CK_RV rv = LoadPrivate();
      if (rv != CKR_OK) return rv;
    }
    collect(kPrivateKind);
  }

  CStoreOwner::ObjectMap& objects = owner_->GetObjectMap();
  for (auto it = objects.begin(); it != objects.end();) {
    const CP11ObjBase* object = it->second.get();
    const bool stale = object != nullptr && object->IsTokenObject() && live.count(it->first) == 0 &&
                       marked[KindOf(*object)];
    it = stale ? objects.erase(it) : std::next(it);
  }
  std::set<CK_OBJECT_HANDLE> loaded;
  for (int kind : {kPublicKind, kPrivateKind}) {
    if (!marked[kind]) continue;
    for (int pass : {0, 1}) {
      const CK_RV rv = LoadArea(kind, pass, &loaded);
      if (rv != CKR_OK) return rv;
    }
  }
  return CKR_OK;
}

// Pass 0 takes the container records, pass 1 every other record, so that certificates
// and keys find their containers in the map.
// A record that cannot become an object (damaged, or a second record of an object id
// already loaded) is passed over and left on the token as it is: one such record must
// not make the whole token unusable, and nothing through the API could repair it.
CK_RV CBuddyStore::LoadArea(int kind, int pass, std::set<CK_OBJECT_HANDLE>* loaded) {
  CStoreOwner::ObjectMap& objects = owner_->GetObjectMap();
  const bool isPublic = kind == kPublicKind;
  for (const auto& [offset, record] : Area(kind).records) {
    CK_ULONG cls = 0, id = 0;
    if (!StoreObjectClasses::RecordClass(record.data(), record.size(), &cls)) continue;
    if ((cls == CKO_CONTAINER) != (pass == 0)) continue;
    if (!CP11ObjBase::GetRecordObjectId(record.data(), record.size(), &id) || id == 0) continue;
    if (loaded->count(id) != 0) {
      ReportUnusableRecord(kind, offset, id, CKR_GENERAL_ERROR);
      continue;
    }

    const auto existing = objects.find(id);
    if (existing != objects.end()) {
      CP11ObjBase* object = existing->second.get();
      CK_ULONG ownClass = 0;
      if (object != nullptr && ClassOf(*object, &ownClass) && ownClass == cls) {
        object->Deserialize(isPublic, record.data(), record.size());
        if (CBuddyPath* path = PathOf(*object)) {
          path->SetIndex(offset);
          path->SetLength(static_cast<uint32_t>(record.size()));
        } else {
          object->SetPath(std::make_unique<CBuddyPath>(offset, static_cast<uint32_t>(record.size())));
        }
        loaded->insert(id);
        continue;
      }
      objects.erase(existing);
    }

    std::unique_ptr<CP11ObjBase> object;
    CK_RV rv = StoreObjectClasses::Make(owner_->GetSlotId(), record.data(), record.size(), cls, &object);
    if (rv == CKR_HOST_MEMORY) return rv;
    if (rv == CKR_OK && !object) continue;  // a class or key type this module does not load
    if (rv == CKR_OK) rv = object->ApplyDefaultTemplate();
    if (rv == CKR_OK) rv = object->Deserialize(isPublic, record.data(), record.size());
    if (rv == CKR_OK && object->GetHandle() != id) rv = CKR_GENERAL_ERROR;
    if (rv == CKR_OK) {
      object->SetPath(std::make_unique<CBuddyPath>(offset, static_cast<uint32_t>(record.size())));
      if (!objects.emplace(id, std::move(object)).second) rv = CKR_GENERAL_ERROR;
    }
    if (rv != CKR_OK) {
      ReportUnusableRecord(kind, offset, id, rv);
      continue;
    }
    loaded->insert(id);
  }
  return CKR_OK;
}

// One line per record and process, however often the area is loaded again.
void CBuddyStore::ReportUnusableRecord(int kind, uint32_t offset, CK_ULONG id, CK_RV rv) {
  static std::mutex lock;
  static std::set<std::tuple<CK_SLOT_ID, int, uint32_t, CK_ULONG>> reported;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!reported.emplace(owner_->GetSlotId(), kind, offset, id).second) return;
  }
  std::fprintf(stderr,
               "talmor: slot %lu: the token object record at offset %u of the %s area (object id %lu) cannot be "
               "loaded (0x%lx); it is passed over and left on the token\n",
               static_cast<unsigned long>(owner_->GetSlotId()), offset, kind == kPublicKind ? "public" : "private",
               static_cast<unsigned long>(id), static_cast<unsigned long>(rv));
}

// --- Token information and header fields ---------------------------------------------------------------

void CBuddyStore::BuildTokenInfo(bool askToken) {
  CK_TOKEN_INFO info{};
  CK_FLAGS flags = 0;
  if (askToken && token_ != nullptr) {
    PinStatusRecord status{};
    token_->GetPinStatus(&status);
    flags = status.flags | (header_.Flags() & kPinToBeChangedFlags);
  }
  flags |= header_.Flags() | CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
  if (header_.PublicAreaSize() == 0 || header_.PrivateAreaSize() == 0) flags = 0;

  std::memcpy(info.label, header_.bytes + QmfsHeader::kLabel, sizeof info.label);
  CopyPadded(info.manufacturerID, GetModuleConfig().slotManufacturer, sizeof info.manufacturerID);
  std::memcpy(info.model, header_.bytes + QmfsHeader::kModel, sizeof info.model);
  std::memcpy(info.serialNumber, header_.bytes + QmfsHeader::kSerial, sizeof info.serialNumber);
  info.flags = flags;
  info.ulMaxPinLen = header_.U32(QmfsHeader::kMaxPinLength);
  info.ulMinPinLen = header_.U32(QmfsHeader::kMinPinLength);
  info.ulTotalPublicMemory = header_.PublicAreaSize();
  info.ulFreePublicMemory = Area(kPublicKind).freeBytes;
  info.ulTotalPrivateMemory = header_.PrivateAreaSize();
  info.ulFreePrivateMemory = Area(kPrivateKind).freeBytes;
  info.hardwareVersion = {header_.bytes[QmfsHeader::kHardwareVersion], header_.bytes[QmfsHeader::kHardwareVersion + 1]};
  info.firmwareVersion = {header_.bytes[QmfsHeader::kFirmwareVersion], header_.bytes[QmfsHeader::kFirmwareVersion + 1]};
  tokenInfo_ = info;
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  SyncView(kHeaderKind);
  BuildTokenInfo(true);
  if (tokenInfo_.flags == 0) return CKR_TOKEN_NOT_RECOGNIZED;
  *info = tokenInfo_;
  return CKR_OK;
}

// Changes the header copy and puts it into block 0 under the block's lock, then writes it
// to the token. Without the lock nothing changes.
CK_RV CBuddyStore::ChangeHeader(const std::function<void(QmfsHeader&)>& change) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SyncView(kHeaderKind);
  if (!HeaderBlockUsable()) return CKR_TOKEN_NOT_RECOGNIZED;
  {
    ScopedLock<CShareMemory> held;
    if (LockBlock(0, held) != CKR_OK) return CKR_CANT_LOCK;
    change(header_);
    std::memcpy(blocks_[0].GetData(), header_.bytes, QmfsHeader::kSize);
  }
  headerDirty_ = true;
  const CK_RV rv = Flush();
  if (rv != CKR_OK) return rv;
  BuildTokenInfo(false);
  return CKR_OK;
}

CK_RV CBuddyStore::SetLabel(const char* label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return ChangeHeader([label](QmfsHeader& header) { header.SetLabel(label, strnlen(label, QmfsHeader::kLabelSize)); });
}

CK_RV CBuddyStore::SetTokenFlags(uint32_t flags) {
  return ChangeHeader([flags](QmfsHeader& header) { header.SetU32(QmfsHeader::kFlags, flags); });
}

CK_RV CBuddyStore::SetLoginTimeout(CK_ULONG milliseconds) {
  return ChangeHeader([milliseconds](QmfsHeader& header) {
    header.SetU32(QmfsHeader::kLoginTimeout, static_cast<uint32_t>(milliseconds));
  });
}

CK_RV CBuddyStore::GetLoginTimeout(CK_ULONG* milliseconds) const {
  if (milliseconds == nullptr) return CKR_ARGUMENTS_BAD;
  *milliseconds = header_.LoginTimeout();
  return CKR_OK;
}

uint8_t CBuddyStore::GetKeySpecCount(CK_ULONG kind) const {
  if (kind == 0) return header_.bytes[QmfsHeader::kRsaKeyPositions];
  if (kind == kSm2KeyPairKind) return header_.bytes[QmfsHeader::kSm2KeyPositions];
  return 0;
}

CK_RV CBuddyStore::WriteRsaPublicKey(uint8_t keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                                     const unsigned char* exponent, CK_ULONG exponentLen) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = token_->CheckAppKind(CTokenBase::kAppStore);
  if (rv != CKR_OK) return rv;
  return token_->WriteRsaPublicKey(keySpec, modulus, modulusLen, exponent, exponentLen);
}

// --- Token initialisation ----------------------------------------------------------------------------------

namespace {

// The user PIN that C_InitToken gives the token comes from the settings file.
bool InitialUserPin(std::vector<uint8_t>* pin) {
  if (!Settings::Module().RequireHex("token", "initial_user_pin", pin)) return false;
  if (pin->size() == kInitialUserPinSize) return true;
  std::fprintf(stderr, "talmor: setting [token] initial_user_pin must hold %zu bytes\n", kInitialUserPinSize);
  mbedtls_platform_zeroize(pin->data(), pin->size());
  return false;
}

// Wipes the PIN when the scope ends.
struct PinWiper {
  std::vector<uint8_t>& pin;
  ~PinWiper() { mbedtls_platform_zeroize(pin.data(), pin.size()); }
};

}  // namespace

CK_RV CBuddyStore::InitToken(const unsigned char* soPin, CK_ULONG soPinLen, const char* label) {
  char newLabel[QmfsHeader::kLabelSize];
  std::memset(newLabel, ' ', sizeof newLabel);
  if (label != nullptr) std::memcpy(newLabel, label, strnlen(label, sizeof newLabel));
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SyncView(kHeaderKind);
  if (tokenInfo_.flags == 0 || !HeaderBlockUsable()) return CKR_TOKEN_NOT_RECOGNIZED;
  std::vector<uint8_t> userPin;
  PinWiper wipeUserPin{userPin};
  if (!InitialUserPin(&userPin)) return CKR_GENERAL_ERROR;

  uint16_t sw = 0;
  CK_RV rv = token_->VerifyPin(true, CKU_SO, soPin, soPinLen, &sw);
  if (rv != CKR_OK) return rv;

  {
    ScopedLock<CShareMemory> headerHeld;
    if (LockBlock(0, headerHeld) != CKR_OK) return CKR_CANT_LOCK;
    const uint16_t fileId = FileId(token_, kHeaderKind);
    rv = token_->SelectFile(fileId);
    if (rv != CKR_OK) return rv;
    QmfsHeader updated = header_;
    updated.SetU32(QmfsHeader::kFlags, CKF_USER_PIN_TO_BE_CHANGED);
    updated.SetLabel(newLabel, sizeof newLabel);
    unsigned char image[StoreDirectory::kHeaderFileSize] = {};
    std::memcpy(image, updated.bytes, QmfsHeader::kSize);
    rv = token_->UpdateBinary(fileId, 0, image, sizeof image);
    if (rv != CKR_OK) {
      // The file may be half written: the next flush puts block 0's image back.
      headerDirty_ = Area(kPublicKind).directoryDirty = Area(kPrivateKind).directoryDirty = true;
      return rv;
    }
    header_ = updated;
    std::memcpy(blocks_[0].GetData(), image, sizeof image);
    blocks_[0].IncrementChangeCounter();
    headerDirty_ = Area(kPublicKind).directoryDirty = Area(kPrivateKind).directoryDirty = false;
    for (int kind : {kPublicKind, kPrivateKind}) {
      CShareMemory& block = blocks_[kind];
      ScopedLock<CShareMemory> held;
      if (LockBlock(kind, held) != CKR_OK) continue;
      mbedtls_platform_zeroize(block.GetData(), block.GetSize());
      block.IncrementChangeCounter();
    }
  }
  rv = ZeroPrivateFile();
  if (rv != CKR_OK) return rv;
  return token_->InitPin(owner_ == nullptr ? nullptr : owner_->GetInitPinParam(), userPin.data(),
                         static_cast<unsigned long>(userPin.size()));
}

// The private records stay in the token's private file after the directory forgets
// them; they may hold keys, so the file is overwritten with zeros.
CK_RV CBuddyStore::ZeroPrivateFile() {
  const uint32_t size = header_.PrivateAreaSize();
  if (size == 0) return CKR_OK;
  const std::vector<unsigned char> zeros(size, 0);
  const uint16_t fileId = FileId(token_, kPrivateKind);
  const CK_RV rv = token_->SelectFile(fileId);
  if (rv != CKR_OK) return rv;
  return token_->UpdateBinary(fileId, 0, zeros.data(), size);
}

// --- Formatting -------------------------------------------------------------------------------------------

namespace {

// Whether the token's customer code (header bytes 6 to 9) passes the block's check mode.
bool CustomerCodeAccepted(const QmfsHeader& header, uint8_t mode) {
  const uint8_t* code = header.bytes + QmfsHeader::kCustomerCode;
  const uint8_t* own = GetModuleConfig().customerCode;
  switch (mode) {
    case 1:
      return code[2] == own[2] && code[3] == own[3];
    case 2:
      return code[1] == own[1];
    case 3:
      return true;
    default:
      return std::memcmp(code, own, 4) == 0;
  }
}

// A header the store can mirror: both areas present, addressable with 16-bit offsets
// and, with the header file, inside what the shared segment keeps for one slot.
bool LayoutFits(const QmfsHeader& header) {
  const uint64_t publicSize = header.PublicAreaSize();
  const uint64_t privateSize = header.PrivateAreaSize();
  return publicSize != 0 && privateSize != 0 && publicSize <= 0xFFFF && privateSize <= 0xFFFF &&
         StoreDirectory::kHeaderFileSize + publicSize + privateSize <= CShareMemory::kMaxAreaData;
}

}  // namespace

CK_RV CBuddyStore::BuildHeader(const FormatTokenParams* params, QmfsHeader* header) {
  if (params == nullptr || header == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const ModuleConfig& config = GetModuleConfig();
  std::memset(header->bytes, 0, sizeof header->bytes);
  std::memcpy(header->bytes + QmfsHeader::kTag, "QMFS", 4);
  header->bytes[QmfsHeader::kVersionHigh] = static_cast<uint8_t>(config.formatVersion >> 8);
  header->bytes[QmfsHeader::kVersionLow] = static_cast<uint8_t>(config.formatVersion);
  std::memcpy(header->bytes + QmfsHeader::kCustomerCode, config.customerCode, 4);
  const char* label = params->Pointer(FormatTokenParams::kLabelPointer);
  header->SetLabel(label, label == nullptr ? 0 : strnlen(label, QmfsHeader::kLabelSize));
  header->SetPaddedText(QmfsHeader::kModel, QmfsHeader::kModelSize, config.tokenModel,
                        strnlen(config.tokenModel, QmfsHeader::kModelSize));
  header->SetU32(QmfsHeader::kMaxPinLength, config.userPinMaxLength);
  header->SetU32(QmfsHeader::kMinPinLength, config.userPinMinLength);
  header->SetU32(QmfsHeader::kPublicAreaSize, params->U32(FormatTokenParams::kPublicAreaSize));
  header->SetU32(QmfsHeader::kPrivateAreaSize, params->U32(FormatTokenParams::kPrivateAreaSize));
  header->bytes[QmfsHeader::kPublicEntries] = StoreDirectory::kPublicEntries;
  header->bytes[QmfsHeader::kPrivateEntries] = StoreDirectory::kPrivateEntries;
  header->bytes[QmfsHeader::kRsaKeyPositions] = params->bytes[FormatTokenParams::kRsaKeyPositions];
  header->bytes[QmfsHeader::kSm2KeyPositions] = params->bytes[FormatTokenParams::kSm2KeyPositions];
  std::memcpy(header->bytes + QmfsHeader::kLoginTimeout, params->bytes + FormatTokenParams::kLoginTimeout, 4);
  const uint8_t versions[4] = {1, 0, 1, 0};
  std::memcpy(header->bytes + QmfsHeader::kHardwareVersion, versions, sizeof versions);

  unsigned char serial[8] = {};
  const CK_RV rv = token_->GetSerialNumber(serial);
  if (rv != CKR_OK) return rv;
  char hex[2 * sizeof serial + 1];
  int hexLen = sizeof hex;
  if (!BytesToHex(serial, sizeof serial, hex, &hexLen)) return CKR_ARGUMENTS_BAD;
  std::memcpy(header->bytes + QmfsHeader::kSerial, hex, QmfsHeader::kSerialSize);
  return CKR_OK;
}

// Formats the token with a header built from the parameter block. Everything the token
// and the blocks will need is checked before the token is asked to erase anything.
CK_RV CBuddyStore::InitFileSystem(FormatTokenParams* params) {
  if (params == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  FormatTokenParams block = *params;
  if (block.Version() < 0x101) return CKR_ARGUMENTS_BAD;
  QmfsHeader header{};
  CK_RV rv = BuildHeader(&block, &header);
  if (rv != CKR_OK) return rv;
  int customerCode = -1;
  token_->GetCustomerCode(&customerCode);
  std::memcpy(header.bytes + QmfsHeader::kCustomerCode, &customerCode, 4);
  if (!CustomerCodeAccepted(header, block.bytes[FormatTokenParams::kCustomerCodeMode])) return CKR_ARGUMENTS_BAD;
  if (!LayoutFits(header)) return CKR_ARGUMENTS_BAD;

  rv = token_->FormatToken(&block, &header, customerCode);
  if (rv != CKR_OK) return rv;
  header_ = header;

  // Blocks sized for an earlier layout cannot take this one; they and the blocks after
  // them (whose places depend on their sizes) are cleared and made anew.
  const unsigned long sizes[3] = {StoreDirectory::kHeaderFileSize, header.PublicAreaSize(),
                                  header.PrivateAreaSize()};
  int firstMismatch = 3;
  for (int i = 0; i < 3; ++i) {
    if (!blocks_[i].IsAttached()) blocks_[i].Open(BlockName(i), false);
    if (firstMismatch == 3 && blocks_[i].IsAttached() && blocks_[i].GetSize() != sizes[i]) firstMismatch = i;
  }
  for (int i = 2; i >= firstMismatch; --i) {
    if (!blocks_[i].IsAttached()) continue;
    ScopedLock<CShareMemory> held;
    if (LockBlock(i, held) != CKR_OK) return CKR_CANT_LOCK;
    blocks_[i].Clear();
  }
  for (int i = 0; i < 3; ++i) {
    CShareMemory& target = blocks_[i];
    if (!target.IsAttached() && target.Create(BlockName(i), sizes[i], false) != kIpcOk) return CKR_HOST_MEMORY;
    ScopedLock<CShareMemory> held(target);
    if (held.Result() != kIpcOk) return CKR_CANT_LOCK;
    std::memset(target.GetData(), 0, target.GetSize());
    if (i == 0) std::memcpy(target.GetData(), header.bytes, QmfsHeader::kSize);
    seen_[i] = 0;
  }

  // Nothing of the old store survives: the next object load rebuilds both areas.
  ResetViews();
  for (AreaView& area : areas_) area.reload = true;
  if (owner_ != nullptr) owner_->Logout();
  LoadPublic(true);
  LoadPrivate();
  return CKR_OK;
}
