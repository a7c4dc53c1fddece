#include "objects/CBuddyStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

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
  // The blocks may miss a change whose writer died; its failure is the reads' to find.
  RecoverInterruptedChange();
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
  if (AttachArea(kPublicKind) != CKR_OK) return forgetAll(CKR_HOST_MEMORY);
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
  // The private block is attached (not filled) now, so that the token information tells
  // what the token's private file can hold also before a login.
  if (!blocks_[kPrivateKind].IsAttached() && AttachArea(kPrivateKind) == CKR_OK) {
    RebuildExtents();
    BuildTokenInfo(false);
  }
  return CKR_OK;
}

CK_RV CBuddyStore::LoadPrivate() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SyncView(kHeaderKind);
  if (AttachArea(kPrivateKind) != CKR_OK) return CKR_HOST_MEMORY;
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

CK_RV CBuddyStore::AttachPrivateSegment() { return AttachArea(kPrivateKind); }

// An area's block holds what the token's file can: the header may give an area more
// room than the token's file has, and a record placed past the file's end would be
// refused by the token.
CK_RV CBuddyStore::AttachArea(int kind) {
  if (blocks_[kind].IsAttached()) return CKR_OK;
  return AttachOrCreate(kind, AreaBlockSize(kind));
}

unsigned long CBuddyStore::AreaBlockSize(int kind) {
  unsigned long size = header_.AreaSize(kind);
  unsigned long fileSize = 0;
  if (token_ != nullptr && token_->GetFileSize(FileId(token_, kind), &fileSize) == CKR_OK && fileSize != 0) {
    size = std::min(size, fileSize);
  }
  return size;
}

uint32_t CBuddyStore::AreaCapacity(int kind) const {
  const uint32_t declared = header_.AreaSize(kind);
  const CShareMemory& block = blocks_[kind];
  return block.IsAttached() ? static_cast<uint32_t>(std::min<uint64_t>(declared, block.GetSize())) : declared;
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
  if (kind != kHeaderKind && current == 0) {
    // Nobody has filled the area's block from the token yet: it names nothing.
    Area(kind).records.clear();
    return false;
  }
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

// Rebuilds both areas' used extents and free bytes from the directories of the header
// block, as this process sees it (its open change's copy, else the block).
void CBuddyStore::RebuildExtents() {
  for (int kind : {kPublicKind, kPrivateKind}) RebuildUsed(kind);
}

// Every byte of the area that an entry names counts as used, also where the directory is
// damaged: entries that overlap or nest, two of one offset, one that reaches beyond the
// area (its part inside the area). So do the records an open change freed: the token's
// directory names them until the change is committed. New records never go there.
void CBuddyStore::RebuildUsed(int kind) {
  AreaView& area = Area(kind);
  const uint32_t areaSize = AreaCapacity(kind);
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
  // An area whose block is not attached has no bytes to hold records.
  const uint64_t limit = std::min<uint64_t>(AreaCapacity(kind), blocks_[kind].GetSize());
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

CBuddyStore::Savepoint CBuddyStore::Capture() const {
  return Savepoint{image_, areas_, header_, tokenInfo_, seen_, heldEvents_.size()};
}

void CBuddyStore::Restore(Savepoint&& savepoint) {
  image_ = std::move(savepoint.image);
  areas_ = std::move(savepoint.areas);
  header_ = savepoint.header;
  tokenInfo_ = savepoint.tokenInfo;
  seen_ = savepoint.seen;
}

void CBuddyStore::OpenChange() { savepoints_.push_back(Capture()); }

CK_RV CBuddyStore::CloseChange(ChangeEnd end) {
  if (savepoints_.empty()) return CKR_OK;
  if (end == ChangeEnd::kGiveBack) {
    GiveBack();
    return CKR_OK;
  }
  savepoints_.pop_back();
  if (!savepoints_.empty()) return CKR_OK;  // the enclosing change writes it
  const CK_RV rv = WriteChange();
  if (rv != CKR_OK) ObjectsToRebuild();
  PostHeldEvents(rv == CKR_OK);
  return rv;
}

void CBuddyStore::GiveBack() {
  // The events of what is given back go with it.
  heldEvents_.resize(std::min(heldEvents_.size(), savepoints_.back().events));
  Restore(std::move(savepoints_.back()));
  savepoints_.pop_back();
  if (!savepoints_.empty()) return;
  // Views as the blocks give them; the slot's objects follow once the caller is done.
  if (!image_) RebuildViews();
  ObjectsToRebuild();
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

// A change's events wait for its outcome. Written, they go out as they were posted. Not
// written, the other processes learn only that its writes began and failed, nothing of
// the objects it would have written or removed: a write that began is told as failed
// (its caller tells it when the change was its own), and a change that told no beginning
// is told as one failed write.
void CBuddyStore::PostHeldEvents(bool written) {
  std::vector<std::pair<CK_ULONG, CK_ULONG>> events;
  events.swap(heldEvents_);
  bool began = false;
  for (const auto& [code, extra] : events) {
    if (written) {
      PostEvent(code, extra);
    } else if (code == kSlotEventStoreWriteBegin) {
      PostEvent(code, extra);
      began = true;
    } else if (code == kSlotEventStoreWriteDone) {
      PostEvent(kSlotEventStoreWriteFailed, extra);
    }
  }
  if (!written && !began) PostEvent(kSlotEventStoreWriteFailed, 1);
}

// --- The writer mark ----------------------------------------------------------------------------------

CBuddyStore::WritingToken::WritingToken(CBuddyStore& store) : store_(store) {
  store_.writing_ = true;
  store_.blocks_[0].SetWriterMark(static_cast<uint32_t>(getpid()));
}

CBuddyStore::WritingToken::~WritingToken() {
  store_.writing_ = false;
  if (settled_) store_.blocks_[0].SetWriterMark(0);
}

CK_RV CBuddyStore::RecoverInterruptedChange() {
  // A change of this process is under way (its own commit, or a change still open), or
  // there are no blocks to set right.
  if (writing_ || !savepoints_.empty() || token_ == nullptr || !HeaderBlockUsable()) return CKR_OK;
  if (blocks_[0].GetWriterMark() == 0) return CKR_OK;
  // Its writer let go of the slot without clearing the mark: it died in the middle of
  // the change. This process finishes it, and dies as safely should it die meanwhile.
  WritingToken writing(*this);
  std::vector<uint8_t> onToken(blocks_[0].GetSize());
  const uint16_t fileId = FileId(token_, kHeaderKind);
  CK_RV rv = token_->SelectFile(fileId);
  if (rv == CKR_OK) rv = token_->ReadBinary(fileId, onToken.data(), 0, onToken.size());
  if (rv == CKR_OK) rv = HealDirectories(&onToken);
  Image areas;
  if (rv == CKR_OK) rv = ReadNamedRecords(onToken, &areas);
  if (rv != CKR_OK) return rv;
  Publish(onToken, areas);
  writing.Settled();
  RebuildViews();
  ObjectsToRebuild();
  return CKR_OK;
}

// An entry may have been copied into another one to move it (the writer died before it
// cleared the original): only the first entry that names a record keeps it.
CK_RV CBuddyStore::HealDirectories(std::vector<uint8_t>* onToken) {
  std::vector<uint8_t> healed = *onToken;
  for (int kind : {kPublicKind, kPrivateKind}) {
    StoreDirectory directory(healed.data(), kind);
    for (int i = 0; i < directory.Count(); ++i) {
      const StoreDirectory::Entry e = directory.Get(i);
      if (e.length == 0) continue;
      for (int j = i + 1; j < directory.Count(); ++j) {
        const StoreDirectory::Entry other = directory.Get(j);
        if (other.offset == e.offset && other.length == e.length) directory.Set(j, {});
      }
    }
  }
  if (healed == *onToken) return CKR_OK;
  const uint16_t fileId = FileId(token_, kHeaderKind);
  CK_RV rv = token_->SelectFile(fileId);
  const DirectoryWritePlan plan(onToken->data(), healed.data(), healed.size(), token_->GetWritePieceSize());
  for (const DirectoryWritePlan::Step& step : plan.Steps()) {
    if (rv == CKR_OK) rv = token_->UpdateBinary(fileId, step.offset, step.bytes.data(), step.bytes.size());
  }
  if (rv != CKR_OK) return rv;
  *onToken = std::move(healed);
  return CKR_OK;
}

// The records the token's directories name that the blocks do not hold yet go into
// copies of the area blocks. An area whose block nobody has filled is left to be read
// when it is filled, from the directory the blocks will show by then.
CK_RV CBuddyStore::ReadNamedRecords(const std::vector<uint8_t>& onToken, Image* areas) {
  for (int kind : {kPublicKind, kPrivateKind}) {
    CShareMemory& block = blocks_[kind];
    if (!block.IsAttached() && block.Open(StoreSegmentName(kind), firstProcess_) != kIpcOk) continue;
    ScopedLock<CShareMemory> held;
    if (LockBlock(kind, held) != CKR_OK) return CKR_CANT_LOCK;
    if (block.GetChangeCounter() == 0) continue;
    ScopedLock<CShareMemory> headerHeld;
    if (LockBlock(0, headerHeld) != CKR_OK) return CKR_CANT_LOCK;
    const StoreDirectory named(const_cast<uint8_t*>(onToken.data()), kind);
    const StoreDirectory shown(blocks_[0].GetData(), kind);
    SecretBytes& copy = (*areas)[kind];
    copy.assign(block.GetData(), block.GetData() + block.GetSize());
    const uint16_t fileId = FileId(token_, kind);
    bool selected = false;
    for (int i = 0; i < named.Count(); ++i) {
      const StoreDirectory::Entry e = named.Get(i);
      if (e.length == 0 || uint64_t(e.offset) + e.length > copy.size() || Names(shown, e)) continue;
      CK_RV rv = selected ? CKR_OK : token_->SelectFile(fileId);
      selected = true;
      if (rv == CKR_OK) rv = token_->ReadBinary(fileId, copy.data() + e.offset, e.offset, e.length);
      if (rv != CKR_OK) return rv;
    }
  }
  return CKR_OK;
}

bool CBuddyStore::Names(const StoreDirectory& directory, StoreDirectory::Entry entry) {
  for (int i = 0; i < directory.Count(); ++i) {
    const StoreDirectory::Entry e = directory.Get(i);
    if (e.offset == entry.offset && e.length == entry.length) return true;
  }
  return false;
}

// --- Writing a change --------------------------------------------------------------------------------

CK_RV CBuddyStore::WriteChange() {
  if (!image_) return token_ == nullptr ? CKR_OK : WriteRecords();
  // Changes are made under the slot's lock, so no other process writes meanwhile. A
  // change left pending while one did was made on blocks that are gone: writing it would
  // undo the other's. So was one made while a change cut short by a writer's death could
  // not be set right: the blocks may not show what the token holds.
  const uint32_t mark = blocks_[0].GetWriterMark();
  bool stale = mark != 0;
  for (int index = 0; index < 3; ++index) {
    if (!(*image_)[index].empty() && blocks_[index].GetChangeCounter() != imageCounters_[index]) stale = true;
  }
  if (stale) {
    image_.reset();
    RebuildViews();
    return mark != 0 ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
  }
  std::array<ExtentMap, 2> freed = {Area(kPublicKind).freed, Area(kPrivateKind).freed};
  std::vector<uint8_t> onToken;
  if (HeaderBlockUsable()) {
    ScopedLock<CShareMemory> held;
    if (LockBlock(0, held) == CKR_OK) onToken.assign(blocks_[0].GetData(), blocks_[0].GetData() + blocks_[0].GetSize());
  }
  if (token_ == nullptr || onToken.empty()) {
    image_.reset();
    RebuildViews();
    return token_ == nullptr ? CKR_TOKEN_NOT_PRESENT : CKR_CANT_LOCK;
  }
  // From the first write until every process has the change, the mark tells that the
  // blocks may not show what the token holds.
  WritingToken writing(*this);
  CK_RV rv = WriteRecords();
  bool known = true;  // whether onToken is what the token holds
  if (rv == CKR_OK) rv = WriteHeaderFile(&onToken, &known);
  const SecretBytes& wanted = (*image_)[kHeaderKind];
  // A write whose answer was lost may still have been carried out: what the token holds
  // decides.
  const bool whole = wanted.size() == onToken.size() && std::equal(wanted.begin(), wanted.end(), onToken.begin());
  Publish(onToken, *image_);
  image_.reset();
  RebuildViews();
  // A write whose outcome the token did not tell keeps the mark: whoever takes the slot
  // next reads back what the token holds.
  if (known) writing.Settled();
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

CK_RV CBuddyStore::WriteHeaderFile(std::vector<uint8_t>* onToken, bool* known) {
  SecretBytes& wanted = (*image_)[kHeaderKind];
  if (wanted.size() != onToken->size()) return CKR_GENERAL_ERROR;
  const DirectoryWritePlan plan(onToken->data(), wanted.data(), wanted.size(), token_->GetWritePieceSize());
  if (plan.Steps().empty()) return CKR_OK;
  const uint16_t fileId = FileId(token_, kHeaderKind);
  CK_RV rv = token_->SelectFile(fileId);
  if (rv != CKR_OK) return rv;
  for (const DirectoryWritePlan::Step& step : plan.Steps()) {
    rv = token_->UpdateBinary(fileId, step.offset, step.bytes.data(), step.bytes.size());
    if (rv != CKR_OK) {
      *known = ReadBack(step.offset, step.bytes.size(), onToken);
      return rv;
    }
    std::copy(step.bytes.begin(), step.bytes.end(), onToken->begin() + static_cast<long>(step.offset));
  }
  return CKR_OK;
}

bool CBuddyStore::ReadBack(size_t offset, size_t length, std::vector<uint8_t>* onToken) {
  std::vector<uint8_t> read(length);
  const uint16_t fileId = FileId(token_, kHeaderKind);
  if (token_->SelectFile(fileId) != CKR_OK || token_->ReadBinary(fileId, read.data(), offset, length) != CKR_OK) {
    return false;  // not to be read: taken as not written, the likelier of the two
  }
  std::copy(read.begin(), read.end(), onToken->begin() + static_cast<long>(offset));
  return true;
}

void CBuddyStore::Publish(const std::vector<uint8_t>& onToken, const Image& areas) {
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
    const SecretBytes& copy = areas[kind];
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
