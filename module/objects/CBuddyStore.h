#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/QmfsHeader.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/CStoreBase.h"
#include "objects/ExtentMap.h"
#include "objects/StoreDirectory.h"
#include "platform/CShareMemory.h"
#include "platform/ScopedLock.h"

class CP11Obj_Container;

// The store of tokens that carry the module's own file system: a header file (header
// record and two directories), a public and a private object area. Each file is
// mirrored in a named block of the shared segment; every process works from the blocks
// and rebuilds its own views (record maps, extents, token information) when a block's
// change counter moves.
//
// The blocks only ever hold what the token holds. A change edits a copy of the blocks
// that only this process sees; its commit writes the new records into free room of the
// areas, then the directories that name them (DirectoryWritePlan), and only then puts
// the copy into the blocks. Freed records keep their bytes until the token's directories
// no longer name them; then they are wiped. A commit that fails puts into the blocks
// what the token was left holding.
//
// A process may die in the middle of a commit, after the token took it and before the
// blocks show it. From its first write until the blocks agree with the token, the slot
// area's writer mark is set; whoever takes the slot next and finds it set reads back the
// token's header file and the records it names, and puts them into the blocks before
// anything reads or changes them (RecoverInterruptedChange).
class CBuddyStore : public CStoreBase {
 public:
  // Store file kinds, which are also the block indexes.
  static constexpr int kHeaderKind = 0;
  static constexpr int kPublicKind = 1;
  static constexpr int kPrivateKind = 2;

  // ipcBase names the shared blocks ("<base>_<slot>_<index>"); empty takes the module's.
  CBuddyStore(CTokenBase* token, CStoreOwner* owner, bool firstProcess, const std::string& ipcBase = {});
  // A store of no token and no slot, as the first process's.
  CBuddyStore() : CBuddyStore(nullptr, nullptr, true) {}
  ~CBuddyStore() override;

  CK_ULONG GetStoreType() const override { return kStoreType; }

  CK_RV Load() override;
  CK_RV PostLoad() override { return CKR_OK; }
  CK_RV Reserved5() override { return CKR_OK; }
  CK_RV Reserved22() override { return CKR_OK; }
  CK_RV Reload(bool publicPart) override;
  CK_RV LoadPublic(bool bump) override;
  CK_RV LoadPrivate() override;
  CK_RV AttachPrivateSegment() override;
  void InvalidatePrivate() override { areas_[1].reload = true; }
  CK_RV RecoverInterruptedChange() override;
  void Detach() override;
  CK_RV DetachAndWait() override;
  CK_RV ClearSegments() override;

  CK_RV AllocateHandle(CP11ObjBase* object) override;
  CK_RV CreateObject(CP11ObjBase* object) override { return CreateWithContainer(object, false); }
  CK_RV CreateObject64(CP11ObjBase* object) override { return CreateWithContainer(object, true); }
  CK_RV CreateKeyObject(CP11ObjBase* object) override { return CreateObject(object); }
  CK_RV CreateKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey) override;
  CK_RV DestroyObject(CP11ObjBase* object) override;
  CK_RV SaveObject(CP11ObjBase* object) override;
  CK_RV SetDefaultContainerName(CP11ObjBase* object) override;
  CK_RV DestroyContainer(const std::string& name) override;
  CK_RV UpdateObject(CP11ObjBase* object) override;
  CK_RV UpdateIndexObject(CP11ObjBase* object, bool firstIndex) override;
  CK_RV LoadObjects() override;
  // Serialises each object, fills a missing container name and plans the room of its
  // record and its container, in creation order; nothing is placed.
  CK_RV CheckCreateObjects(const std::vector<CP11ObjBase*>& objects) override;
  // A header block that cannot be read counts as naming records.
  bool HoldsPrivateRecords() override;

  bool IsTokenInitialized() const override { return tokenInfo_.flags != 0; }
  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
  CK_RV SetLabel(const char* label) override;
  CK_RV SetTokenFlags(uint32_t flags) override;
  CK_RV SetLoginTimeout(CK_ULONG milliseconds) override;
  CK_RV GetLoginTimeout(CK_ULONG* milliseconds) const override;
  uint8_t GetKeySpecCount(CK_ULONG kind) const override;
  uint8_t GetHeaderWord106() const override { return header_.bytes[QmfsHeader::kReserved]; }
  CK_RV InitToken(const unsigned char* soPin, CK_ULONG soPinLen, const char* label) override;
  CK_RV InitFileSystem(FormatTokenParams* params) override;
  CK_RV Format(FormatTokenParams* params) override { return InitFileSystem(params); }

  CK_RV ReadRsaPublicKey(uint8_t keySpec, unsigned char* modulus, unsigned long* modulusLen, unsigned char* exponent,
                         unsigned long* exponentLen, int flag) override;
  CK_RV WriteRsaPublicKey(uint8_t keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                          const unsigned char* exponent, CK_ULONG exponentLen) override;

  // Fills a complete header from a format parameter block and the token's serial number.
  CK_RV BuildHeader(const FormatTokenParams* params, QmfsHeader* header);

  // This process's copy of the header record.
  const QmfsHeader& Header() const { return header_; }

 protected:
  int ChangeDepth() const override { return static_cast<int>(savepoints_.size()); }
  void OpenChange() override;
  CK_RV CloseChange(ChangeEnd end) override;
  void SettleObjects() override;

 private:
  // What this process derived from one object area's block, with the edits of an open
  // change.
  struct AreaView {
    std::map<uint32_t, SecretBytes> records;  // record offset -> record bytes
    ExtentMap used;                           // every record, plus the two sentinels
    ExtentMap placed;  // records the change placed: written before any directory names them
    ExtentMap freed;   // records the change freed: not placed over, wiped once committed
    ExtentMap readRuns;  // what to read when the block is filled
    uint64_t freeBytes = 0;
    bool reload = true;  // the next object load rebuilds this area's objects
  };
  // This process's copy of the blocks that an open change edits; a block the change has
  // not touched has no copy.
  using Image = std::array<SecretBytes, 3>;
  // What a change gives back when it ends without being kept.
  struct Savepoint {
    std::optional<Image> image;
    std::array<AreaView, 2> areas;
    QmfsHeader header;
    CK_TOKEN_INFO tokenInfo;
    std::array<uint32_t, 3> seen;
    size_t events;  // how many events were held when the change began
  };

  // The token's file id of a store file kind.
  static uint16_t FileId(CTokenBase* token, int kind);
  static int AreaIndex(int kind) { return kind == kPublicKind ? 0 : 1; }
  AreaView& Area(int kind) { return areas_[AreaIndex(kind)]; }
  static int KindOf(const CP11ObjBase& object);

  // The name of one of the slot's blocks: "<base>_<slot>_<index>", slot and index in hex.
  std::string StoreSegmentName(int index) const;
  // Attaches the block, or creates it with size when it does not exist: 0, or
  // CKR_HOST_MEMORY when it can be neither attached nor created.
  CK_RV AttachOrCreate(int index, unsigned long size);
  CK_RV AttachHeaderBlock();
  // Attaches an area's block, or creates it the size AreaBlockSize gives.
  CK_RV AttachArea(int kind);
  // The header's size of an area, cut to the token file's where that is smaller.
  unsigned long AreaBlockSize(int kind);
  // The bytes an area's records may take: the header's size, within the block's.
  uint32_t AreaCapacity(int kind) const;
  // Locks an attached block into the guard: 0 or CKR_CANT_LOCK.
  CK_RV LockBlock(int index, ScopedLock<CShareMemory>& held);
  bool HeaderBlockUsable() const;
  // Whether this store is attached to the header and public blocks.
  bool IsMirrorAttached() const { return blocks_[0].IsAttached() && blocks_[kPublicKind].IsAttached(); }

  // The bytes of a block as this process sees them: its change's copy, else the block.
  uint8_t* Bytes(int kind);
  // A copy of block 0 and of the block of kind for the change to edit; false when a
  // block is not attached.
  bool EnsureImage(int kind);

  bool SyncView(int kind);
  // Rebuilds every view from the blocks.
  void RebuildViews();
  void RebuildExtents();
  // One area's used extents and free bytes from its directory; block 0 is attached.
  void RebuildUsed(int kind);
  void RebuildRecords(int kind);
  void ResetViews();
  // Empties the directories in block 0 so that every process sees an empty store.
  void ForgetDirectories();
  CK_RV ReadArea(int kind);
  // While this process carries a change to the token, the slot area's writer mark names
  // it, so that should the process die before every process has the change, whoever
  // takes the slot next knows the blocks may not show what the token holds. The mark
  // goes once they do (Settled); a write whose outcome the token did not tell keeps it.
  class WritingToken {
   public:
    explicit WritingToken(CBuddyStore& store);
    ~WritingToken();
    WritingToken(const WritingToken&) = delete;
    WritingToken& operator=(const WritingToken&) = delete;
    void Settled() { settled_ = true; }

   private:
    CBuddyStore& store_;
    bool settled_ = false;
  };

  // The outermost change gives back everything; an inner one its own edits.
  void GiveBack();
  // The outermost commit: records, directories, then the blocks; the freed records last.
  CK_RV WriteChange();
  // The new records and the wipes still owed, into room the token's directories do not name.
  CK_RV WriteRecords();
  CK_RV WriteAreaRanges(int kind, const ExtentMap::Ranges& ranges);
  // The header file's writes; onToken follows what the token holds after each, and known
  // turns false when a failed write's outcome could not be read back.
  CK_RV WriteHeaderFile(std::vector<uint8_t>* onToken, bool* known);
  // What the header file holds at the range of a failed write, into onToken; false when
  // it cannot be read.
  bool ReadBack(size_t offset, size_t length, std::vector<uint8_t>* onToken);
  // Puts the areas (a copy per area; an empty one leaves the block as it is) and the
  // header file as the token holds it into the blocks.
  void Publish(const std::vector<uint8_t>& onToken, const Image& areas);
  // Clears every directory entry of onToken that names a record an earlier entry names,
  // on the token too.
  CK_RV HealDirectories(std::vector<uint8_t>* onToken);
  // Copies of the filled area blocks with the records onToken's directories name that
  // block 0's do not, read from the token.
  CK_RV ReadNamedRecords(const std::vector<uint8_t>& onToken, Image* areas);
  // Whether an entry of the directory names the same bytes as entry.
  static bool Names(const StoreDirectory& directory, StoreDirectory::Entry entry);
  // Zeroes in the blocks, then on the token, the freed ranges that nothing names now.
  void WipeFreed(const std::array<ExtentMap, 2>& freed);
  // The slot's objects may show what the store no longer holds: both areas' objects are
  // rebuilt at the next load, or when the change's opener settles them.
  void ObjectsToRebuild();
  Savepoint Capture() const;
  void Restore(Savepoint&& savepoint);
  // The events held during the outermost change, as its outcome tells them.
  void PostHeldEvents(bool written);
  void BuildTokenInfo(bool askToken);
  CK_RV ChangeHeader(const std::function<void(QmfsHeader&)>& change);
  // The token, once it is known to carry the store's file system.
  CK_RV StoreToken(CTokenBase** token);
  CK_RV ZeroPrivateFile();

  // Index objects go to their reserved entries, every other record to a free one.
  CK_RV PlaceObject(CP11ObjBase* object);
  // entry -1 takes the first free ordinary directory entry.
  CK_RV PlaceRecord(int kind, const unsigned char* record, uint32_t length, int entry, uint32_t* offset);
  // skipEntry: an entry that already names a new record and must not be cleared.
  CK_RV FreeRecord(int kind, uint32_t offset, int skipEntry = -1);
  // The object's record anew, in the caller's change (entry as for PlaceRecord, -1: the
  // entry that names its record now).
  CK_RV Rewrite(CP11ObjBase* object, int entry);
  CK_RV FreeContainer(CP11Obj_Container* container);
  CK_RV CreateWithContainer(CP11ObjBase* object, bool wideMembers);
  // A container of the member's container name with the member at the position, not
  // registered and not placed.
  static CK_RV MakeContainer(const CP11ObjBase& member, int position, bool wideMembers,
                             std::unique_ptr<CP11Obj_Container>* out);
  // MakeContainer, registered in the slot's map and placed.
  CK_RV NewContainer(CP11ObjBase* member, int position, bool wideMembers, CP11Obj_Container** out);
  // Room as placement would find it, for records placed one after another without
  // anything being written: the used extents, free bytes and free ordinary entries of an
  // area, and the size of its block.
  struct PlannedRoom {
    ExtentMap used;
    uint64_t freeBytes = 0;
    int freeEntries = 0;
    uint64_t blockSize = 0;
  };
  CK_RV PlanRoom(std::array<PlannedRoom, 2>* plan);
  // Takes room for one record (entry -1: an ordinary entry) as PlaceRecord would; its
  // refusal is PlaceRecord's.
  CK_RV TakeRoom(std::array<PlannedRoom, 2>* plan, int kind, uint32_t length, int entry);
  void DropObject(CP11ObjBase* object);
  CK_RV RemoveContainerMember(CP11Obj_Container* container, int position);
  CK_RV CleanCertificateIndexes(uint32_t valueOffset, uint32_t valueLength);
  CP11ObjBase* FindIndexObject(const char* label);
  CK_RV LoadTokenObjects();
  CK_RV LoadArea(int kind, int pass, std::set<CK_OBJECT_HANDLE>* loaded);
  static void RefreshFromRecord(CP11ObjBase& object, bool isPublic, const SecretBytes& record);
  // Says on standard error, once per record, that a record was passed over.
  void ReportUnusableRecord(int kind, uint32_t offset, CK_ULONG id, CK_RV rv);
  bool InSlotMap(const CP11ObjBase* object);
  void PostEvent(CK_ULONG code, CK_ULONG extra);

  bool firstProcess_;
  std::string ipcBase_;
  std::array<CShareMemory, 3> blocks_;
  std::array<uint32_t, 3> seen_{};
  std::array<AreaView, 2> areas_;
  QmfsHeader header_{};
  CK_TOKEN_INFO tokenInfo_{};
  std::optional<Image> image_;
  std::array<uint32_t, 3> imageCounters_{};  // the blocks' counters when they were copied
  std::vector<Savepoint> savepoints_;  // one per open change, the innermost last
  // Slot events of open changes: they tell of writes that have not happened yet.
  std::vector<std::pair<CK_ULONG, CK_ULONG>> heldEvents_;
  // Freed ranges whose wipe on the token failed: written again with the next commit.
  std::array<ExtentMap, 2> wipes_;
  // This process is carrying a change to the token (its own, or one it recovers).
  bool writing_ = false;
  // A change was dropped or failed: the slot's objects are rebuilt once none is open.
  bool objectsStale_ = false;
};
