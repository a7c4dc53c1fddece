// The store's objects: records placed into and freed from the areas, containers, the
// certificate indexes, and the objects loaded from the records.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "core/VendorDefs.h"
#include "core/VendorInterface.h"
#include "objects/AttributeSnapshot.h"
#include "objects/CBuddyPath.h"
#include "objects/CBuddyStore.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CStoreOwner.h"
#include "objects/CertIndexTables.h"
#include "objects/StoreChange.h"
#include "objects/StoreDirectory.h"
#include "objects/StoreObjectClasses.h"
#include "platform/ByteUtils.h"
#include "tokens/CTokenBase.h"

namespace {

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

// Certificates and keys are placed into key containers.
bool IsContainerMember(CK_ULONG cls) {
  return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// The container name of a certificate or key, up to its zero byte; a missing or empty
// one is CKR_TEMPLATE_INCONSISTENT.
CK_RV ContainerNameOf(const CP11ObjBase& object, std::string* name) {
  const CP11ObjAttr* attr = object.GetAttribute(CKA_CONTAINER_NAME);
  const char* text = attr == nullptr ? nullptr : reinterpret_cast<const char*>(attr->GetValue());
  if (text == nullptr || attr->GetLength() == 0 || text[0] == '\0') return CKR_TEMPLATE_INCONSISTENT;
  *name = std::string(text, strnlen(text, attr->GetLength()));
  return CKR_OK;
}

// The length of the record the object is stored as; CKR_GENERAL_ERROR when it has none, as
// for its placement.
CK_RV RecordLengthOf(CP11ObjBase& object, uint32_t* length) {
  const unsigned char* data = nullptr;
  CK_ULONG size = 0;
  if (!object.Serialize(&data, &size) || size == 0 || size > 0xFFFF) return CKR_GENERAL_ERROR;
  *length = static_cast<uint32_t>(size);
  return CKR_OK;
}

}  // namespace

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

// Places the record into the change's copy of the blocks: nothing reaches the token or
// another process before the change is committed.
CK_RV CBuddyStore::PlaceRecord(int kind, const unsigned char* record, uint32_t length, int entry,
                               uint32_t* offset) {
  // Another process may have placed or removed records since this one last looked.
  SyncView(kHeaderKind);
  SyncView(kind);
  AreaView& area = Area(kind);
  if (area.freeBytes < length) return CKR_DEVICE_MEMORY;
  if (!HeaderBlockUsable() || !EnsureImage(kind)) return CKR_CANT_LOCK;

  const std::optional<uint32_t> gap = area.used.FindGap(length);
  if (!gap || uint64_t(*gap) + length > blocks_[kind].GetSize()) return CKR_DEVICE_MEMORY;
  const uint32_t at = *gap;
  StoreDirectory directory(Bytes(0), kind);
  const int target = directory.HasEntry(entry) ? entry : directory.FindFree();
  if (target < 0) return CKR_DEVICE_MEMORY;
  const bool replacesStartSentinel = at == 0 && area.used.Contains(0) && area.used.LengthAt(0) == 0;
  if (area.used.Contains(at) && !replacesStartSentinel) return CKR_GENERAL_ERROR;

  // A given entry may still name a record: the object's own older one, or an earlier
  // index record. That record leaves the directory now, so its bytes are released as any
  // freed record's are.
  const StoreDirectory::Entry displaced = directory.Get(target);
  directory.Set(target, StoreDirectory::Entry{static_cast<uint16_t>(at), static_cast<uint16_t>(length)});
  std::memcpy(Bytes(kind) + at, record, length);
  area.records.insert_or_assign(at, SecretBytes(record, record + length));
  area.freeBytes -= length;
  area.used.Set(at, length);
  area.placed.Widen(at, length);
  if (displaced.length != 0 && displaced.offset != at && directory.FindRecord(displaced.offset) < 0) {
    FreeRecord(kind, displaced.offset, target);
  }
  BuildTokenInfo(false);
  *offset = at;
  return CKR_OK;
}

bool CBuddyStore::HoldsPrivateRecords() {
  if (!HeaderBlockUsable()) return true;
  ScopedLock<CShareMemory> headerHeld;
  if (!image_ && LockBlock(0, headerHeld) != CKR_OK) return true;
  const StoreDirectory directory(Bytes(0), kPrivateKind);
  for (int i = 0; i < directory.Count(); ++i) {
    if (directory.Get(i).length != 0) return true;
  }
  return false;
}

// Takes the record out of the change's copy of its directory. Its bytes stay as they are
// until the change is committed: the token's directory names them until then, so no
// record of the change may take their place.
CK_RV CBuddyStore::FreeRecord(int kind, uint32_t offset, int skipEntry) {
  SyncView(kHeaderKind);
  SyncView(kind);
  AreaView& area = Area(kind);
  const uint32_t length = area.used.LengthAt(offset);
  if (length == 0) return CKR_OBJECT_HANDLE_INVALID;
  if (!HeaderBlockUsable() || !EnsureImage(kind)) return CKR_CANT_LOCK;

  StoreDirectory directory(Bytes(0), kind);
  const int entry = directory.FindRecord(offset, skipEntry);
  if (entry < 0 && skipEntry < 0) return CKR_OBJECT_HANDLE_INVALID;
  // The record's own length: another entry of the same offset may name more.
  const StoreDirectory::Entry named = entry < 0 ? StoreDirectory::Entry{} : directory.Get(entry);
  const uint32_t freed = entry < 0 ? length : std::min<uint32_t>(length, named.length);
  // Every entry that names this very record goes: a move of its entry that failed
  // half-way may have left two.
  for (int i = 0; entry >= 0 && i < directory.Count(); ++i) {
    const StoreDirectory::Entry e = directory.Get(i);
    if (i != skipEntry && e.offset == named.offset && e.length == named.length) directory.Set(i, {});
  }
  if (directory.FindRecord(offset) < 0) area.records.erase(offset);
  area.freed.Widen(offset, freed);
  RebuildUsed(kind);
  BuildTokenInfo(false);
  return CKR_OK;
}

// The new record takes the old one's directory entry, so that one entry changes on the
// token: it names the old record until the change is committed and the new one after.
// Part of the caller's change.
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
  if (entry < 0) {
    SyncView(kHeaderKind);
    entry = StoreDirectory(Bytes(0), kind).FindRecord(oldOffset);
  }
  uint32_t offset = 0;
  CK_RV rv = PlaceRecord(kind, record.data(), static_cast<uint32_t>(length), entry, &offset);
  if (rv != CKR_OK) return rv;
  rv = FreeRecord(kind, oldOffset, entry);
  // Nothing left to free: the old record had already left the directory.
  if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) return rv;
  path->SetIndex(offset);
  path->SetLength(static_cast<uint32_t>(length));
  return CKR_OK;
}

CK_RV CBuddyStore::UpdateObject(CP11ObjBase* object) {
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  const CK_RV rv = Rewrite(object, -1);
  return rv != CKR_OK ? rv : change.Commit();
}

CK_RV CBuddyStore::UpdateIndexObject(CP11ObjBase* object, bool firstIndex) {
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  const CK_RV rv = Rewrite(object, firstIndex ? StoreDirectory::kFirstIndexEntry : StoreDirectory::kSecondIndexEntry);
  return rv != CKR_OK ? rv : change.Commit();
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
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  CK_RV rv = PlaceObject(object);
  if (rv != CKR_OK) return rv;
  rv = change.Commit();
  if (rv != CKR_OK) return rv;
  PostEvent(kSlotEventObjectWritten, object->GetHandle());
  return CKR_OK;
}

CK_RV CBuddyStore::MakeContainer(const CP11ObjBase& member, int position, bool wideMembers,
                                 std::unique_ptr<CP11Obj_Container>* out) {
  std::unique_ptr<CP11Obj_Container> container(new (std::nothrow) CP11Obj_Container(member.GetSlotId()));
  if (!container) return CKR_HOST_MEMORY;
  CK_RV rv = container->ApplyDefaultTemplate();
  if (rv != CKR_OK) return rv;
  const size_t width = wideMembers ? 8 : 4;
  std::vector<unsigned char> members(width * CP11Obj_Container::kPositions, 0);
  unsigned char* slot = members.data() + width * (position - 1);
  PutLEUInt32(slot, static_cast<uint32_t>(member.GetHandle()));
  if (wideMembers) PutLEUInt32(slot + 4, static_cast<uint32_t>(uint64_t(member.GetHandle()) >> 32));
  rv = container->SetAttribute(CKA_VALUE, members.data(), members.size());
  if (rv != CKR_OK) return rv;
  // The name as the member holds it.
  const CP11ObjAttr* name = member.GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  rv = container->SetAttribute(CKA_CONTAINER_NAME, name->GetValue(), name->GetLength());
  if (rv != CKR_OK) return rv;
  *out = std::move(container);
  return CKR_OK;
}

CK_RV CBuddyStore::NewContainer(CP11ObjBase* member, int position, bool wideMembers, CP11Obj_Container** out) {
  std::unique_ptr<CP11Obj_Container> container;
  CK_RV rv = MakeContainer(*member, position, wideMembers, &container);
  if (rv != CKR_OK) return rv;
  // The container finds its members in the slot that keeps it.
  container->SetOwner(owner_);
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

// --- Checks before a creation ------------------------------------------------------------------

CK_RV CBuddyStore::PlanRoom(std::array<PlannedRoom, 2>* plan) {
  SyncView(kHeaderKind);
  ScopedLock<CShareMemory> headerHeld;
  if (!HeaderBlockUsable() || (!image_ && LockBlock(0, headerHeld) != CKR_OK)) return CKR_CANT_LOCK;
  for (int kind : {kPublicKind, kPrivateKind}) {
    PlannedRoom& room = (*plan)[AreaIndex(kind)];
    room.used = Area(kind).used;
    room.freeBytes = Area(kind).freeBytes;
    room.blockSize = AreaCapacity(kind);
    const StoreDirectory directory(Bytes(0), kind);
    for (int i = 0; i < directory.OrdinaryCount(); ++i) {
      const StoreDirectory::Entry e = directory.Get(i);
      if (e.offset == 0 && e.length == 0) ++room.freeEntries;
    }
  }
  return CKR_OK;
}

// PlaceRecord's search, on the plan.
CK_RV CBuddyStore::TakeRoom(std::array<PlannedRoom, 2>* plan, int kind, uint32_t length, int entry) {
  PlannedRoom& room = (*plan)[AreaIndex(kind)];
  if (room.freeBytes < length) return CKR_DEVICE_MEMORY;
  const std::optional<uint32_t> gap = room.used.FindGap(length);
  if (!gap || uint64_t(*gap) + length > room.blockSize) return CKR_DEVICE_MEMORY;
  if (entry < 0) {
    if (room.freeEntries == 0) return CKR_DEVICE_MEMORY;
    --room.freeEntries;
  }
  room.used.Set(*gap, length);
  room.freeBytes -= length;
  return CKR_OK;
}

CK_RV CBuddyStore::CheckCreateObjects(const std::vector<CP11ObjBase*>& objects) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  std::array<PlannedRoom, 2> plan;
  CK_RV rv = PlanRoom(&plan);
  if (rv != CKR_OK) return rv;
  // The containers that objects before this one would make: name, record length.
  std::vector<std::pair<std::string, uint32_t>> made;
  for (CP11ObjBase* object : objects) {
    if (object == nullptr) return CKR_ARGUMENTS_BAD;
    rv = SetDefaultContainerName(object);
    if (rv != CKR_OK) return rv;
    CK_ULONG cls = 0;
    if (!ClassOf(*object, &cls)) return CKR_TEMPLATE_INCOMPLETE;
    uint32_t length = 0;
    rv = RecordLengthOf(*object, &length);
    if (rv != CKR_OK) return rv;
    if (!IsContainerMember(cls)) {
      rv = TakeRoom(&plan, KindOf(*object), length, IndexEntryOf(*object));
      if (rv != CKR_OK) return rv;
      continue;
    }
    std::string name;
    rv = ContainerNameOf(*object, &name);
    if (rv != CKR_OK) return rv;
    const int position = StoreObjectClasses::ContainerPosition(*object, cls);
    uint32_t containerLength = 0;
    bool exists = true;
    const auto earlier = std::find_if(made.begin(), made.end(), [&](const auto& entry) {
      return CStoreOwner::SameContainerName(entry.first, name);
    });
    if (CP11Obj_Container* container = owner_->FindContainerByName(name)) {
      // Setting a member to what it holds changes nothing and fails as a new member would.
      rv = container->SetMemberHandle(position, container->GetMemberHandle(position));
      if (rv == CKR_OK) rv = RecordLengthOf(*container, &containerLength);
    } else if (earlier != made.end()) {
      containerLength = earlier->second;
    } else {
      exists = false;
      std::unique_ptr<CP11Obj_Container> container;
      rv = MakeContainer(*object, position, false, &container);
      if (rv == CKR_OK) rv = RecordLengthOf(*container, &containerLength);
      made.emplace_back(name, containerLength);
    }
    // A new container is placed before its first member, one that exists is rewritten
    // after the member, as CreateObject does.
    if (rv == CKR_OK && !exists) rv = TakeRoom(&plan, kPublicKind, containerLength, -1);
    if (rv == CKR_OK) rv = TakeRoom(&plan, KindOf(*object), length, IndexEntryOf(*object));
    if (rv == CKR_OK && exists) rv = TakeRoom(&plan, kPublicKind, containerLength, -1);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// --- Creation ---------------------------------------------------------------------------------------

CK_RV CBuddyStore::CreateWithContainer(CP11ObjBase* object, bool wideMembers) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = SetDefaultContainerName(object);
  if (rv != CKR_OK) return rv;
  CK_ULONG cls = 0;
  if (!ClassOf(*object, &cls)) return CKR_TEMPLATE_INCOMPLETE;
  const bool member = IsContainerMember(cls);
  const CK_OBJECT_HANDLE handle = object->GetHandle();

  // The records come back out of the store if anything below fails; the objects in the
  // slot's map are this function's to put back.
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  CP11Obj_Container* container = nullptr;
  bool created = false;
  AttributeSnapshot containerBefore;
  if (member) {
    std::string name;
    rv = ContainerNameOf(*object, &name);
    if (rv != CKR_OK) return rv;
    const int position = StoreObjectClasses::ContainerPosition(*object, cls);
    container = owner_->FindContainerByName(name);
    if (container != nullptr) {
      rv = containerBefore.Take(*container);
      if (rv == CKR_OK) rv = container->SetMemberHandle(position, handle);
      if (rv != CKR_OK) return rv;
    } else {
      rv = NewContainer(object, position, wideMembers, &container);
      if (rv != CKR_OK) return rv;
      created = true;
    }
  }
  // No container may name an object that has no record.
  auto undoContainer = [&] {
    if (container == nullptr) return;
    if (created) {
      DropObject(container);
    } else {
      containerBefore.Restore();
    }
  };

  rv = PlaceObject(object);
  if (rv != CKR_OK) {
    PostEvent(kSlotEventStoreWriteFailed, cls);
    undoContainer();
    return rv;
  }
  if (member && !created) {
    // A container made above already carries the member in its record.
    rv = Rewrite(container, -1);
    if (rv != CKR_OK) {
      object->SetPath(nullptr);
      undoContainer();
      return rv;
    }
  }

  PostEvent(kSlotEventStoreWriteBegin, cls);
  rv = change.Commit();
  PostEvent(rv == CKR_OK ? kSlotEventStoreWriteDone : kSlotEventStoreWriteFailed, cls);
  if (rv != CKR_OK) return rv;
  PostEvent(kSlotEventObjectWritten, handle);
  return CKR_OK;
}

// Both keys are one change: the token holds both or neither.
CK_RV CBuddyStore::CreateKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey) {
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  for (CP11ObjBase* key : {publicKey, privateKey}) {
    if (key == nullptr || !key->IsTokenObject()) continue;
    const CK_RV rv = CreateObject(key);
    if (rv != CKR_OK) return rv;
  }
  return change.Commit();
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
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  CK_RV rv = FreeRecord(KindOf(*object), path->GetIndex());
  if (rv != CKR_OK) return rv;

  // The container no longer names the member: a container that cannot be rewritten
  // fails the destroy, rather than name an object the token no longer has.
  CP11Obj_Container* container = owner_->FindContainerOfObject(object->GetHandle());
  if (container != nullptr) {
    AttributeSnapshot containerBefore;
    rv = containerBefore.Take(*container);
    if (rv == CKR_OK) rv = container->SetMemberHandle(container->FindMember(object->GetHandle()), 0);
    if (rv == CKR_OK) rv = container->HasMembers() ? Rewrite(container, -1) : FreeContainer(container);
    if (rv != CKR_OK) {
      if (InSlotMap(container)) containerBefore.Restore();
      return rv;
    }
  }
  return change.Commit();
}

// A container without members leaves the store with the change.
CK_RV CBuddyStore::FreeContainer(CP11Obj_Container* container) {
  if (!InSlotMap(container)) return CKR_OBJECT_HANDLE_INVALID;
  CBuddyPath* path = PathOf(*container);
  if (path == nullptr) return CKR_GENERAL_ERROR;
  const CK_RV rv = FreeRecord(kPublicKind, path->GetIndex());
  if (rv != CKR_OK) return rv;
  DropObject(container);
  return CKR_OK;
}

CK_RV CBuddyStore::DestroyContainer(const std::string& name) {
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  CP11Obj_Container* container = owner_->FindContainerByName(name);
  if (container == nullptr) return CKR_OK;
  if (!InSlotMap(container)) return CKR_OBJECT_HANDLE_INVALID;
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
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
  rv = change.Commit();
  if (rv == CKR_OK) PostEvent(kSlotEventObjectRemoved, handle);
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
    const CK_RV rv = CleanCertificateIndexes(static_cast<uint32_t>(path->GetIndex() + position),
                                             static_cast<uint32_t>(length));
    if (rv != CKR_OK) return rv;
  }
  const CK_RV rv = FreeRecord(KindOf(*member), path->GetIndex());
  if (rv != CKR_OK) return rv;
  objects.erase(handle);
  PostEvent(kSlotEventObjectRemoved, handle);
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
// values in the public area, as part of the destroy's change.
CK_RV CBuddyStore::CleanCertificateIndexes(uint32_t valueOffset, uint32_t valueLength) {
  if (CP11ObjBase* table = FindIndexObject(kFirstIndexLabel)) {
    unsigned char bytes[CertIndexTables::kLocatorTableSize] = {};
    CK_ATTRIBUTE value{CKA_VALUE, bytes, sizeof bytes};
    if (table->GetAttributeValue(&value, 1) == CKR_OK) {
      CertIndexTables::ClearLocator(bytes, valueOffset, valueLength);
      CK_RV rv = table->SetAttribute(CKA_VALUE, bytes, sizeof bytes);
      if (rv == CKR_OK) rv = Rewrite(table, StoreDirectory::kFirstIndexEntry);
      if (rv != CKR_OK) return rv;
    }
  }
  if (CP11ObjBase* list = FindIndexObject(kSecondIndexLabel)) {
    const CP11ObjAttr* attr = list->GetAttribute(CKA_VALUE);
    if (attr == nullptr || attr->GetLength() == 0) return CKR_OK;
    std::vector<unsigned char> value(attr->GetValue(), attr->GetValue() + attr->GetLength());
    if (!CertIndexTables::CutListEntry(&value, valueOffset, valueLength)) return CKR_OK;
    CK_RV rv = list->SetAttribute(CKA_VALUE, value.data(), value.size());
    if (rv == CKR_OK) rv = Rewrite(list, StoreDirectory::kSecondIndexEntry);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// --- Loading objects ---------------------------------------------------------------------------------

CK_RV CBuddyStore::LoadObjects() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return LoadTokenObjects();
}

CK_RV CBuddyStore::LoadTokenObjects() {
  if (owner_ == nullptr) return CKR_GENERAL_ERROR;
  if (!IsMirrorAttached()) {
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
    if (!blocks_[kPrivateKind].IsAttached() || blocks_[kPrivateKind].GetChangeCounter() == 0) {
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
        RefreshFromRecord(*object, isPublic, record);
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
    if (rv == CKR_OK) object->SetOwner(owner_);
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

// An object loaded again holds what its record holds and nothing else: another process
// may have changed it, or destroyed it and made another under its id (a key's parts the
// token keeps at its key position among them), and an attribute the record no longer has
// must not stay. The object itself stays (callers and
// sessions may hold it); what this process set beside the record (the extra attributes)
// stays with it. A record it cannot take leaves the object as it was.
void CBuddyStore::RefreshFromRecord(CP11ObjBase& object, bool isPublic, const SecretBytes& record) {
  CP11ObjBase::AttributeMap main, extra;
  if (object.CopyAttributes(&main, &extra) != CKR_OK) return;
  std::unique_ptr<CPath> path = object.TakePath();
  object.ClearAttributes();
  CK_RV rv = object.ApplyDefaultTemplate();
  if (rv == CKR_OK) rv = object.Deserialize(isPublic, record.data(), record.size());
  if (rv != CKR_OK) object.SwapAttributes(main, extra);
  object.SetPath(std::move(path));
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
