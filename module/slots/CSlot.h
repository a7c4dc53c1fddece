#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/ZeroingAllocator.h"
#include "objects/CStoreOwner.h"
#include "platform/CProcessMutex.h"
#include "platform/ThreadMutex.h"
#include "slots/SessionRights.h"
#include "slots/SlotEventRecord.h"
#include "tokens/TokenSlot.h"

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11AsymKeyObj;
class CP11Obj_Container;
class SlotHost;
struct FormatTokenParams;

// One PKCS#11 slot: a reader or USB token position that the device monitor reported.
//
// While a token is attached the slot owns its driver, its object store and every object
// of the slot (token objects mirrored from the store, session objects made by sessions).
// Each process has its own slot objects; what the processes share is the token, the
// slot's named cross-process mutex, the store's shared blocks and the slot table. The
// slot reaches that table, the application's sessions and the other processes through
// the manager that made it (its host).
//
// Every application operation runs between Lock and Unlock. The flags and the login state
// are also read and written by the slot manager's threads, so they are atomic.
class CSlot : public CStoreOwner, public TokenSlot {
 public:
  // Login states (per process).
  static constexpr CK_ULONG kNobodyLoggedIn = 0x0A;
  static constexpr CK_ULONG kSoLoggedIn = 0x0D;
  static constexpr CK_ULONG kUserLoggedIn = 0x0F;
  static constexpr CK_OBJECT_HANDLE kFirstSessionObjectHandle = 0x60000001;
  // Results of CheckLoginTimeout.
  static constexpr int kLoginValid = 0;
  static constexpr int kLoginExpired = 1;
  static constexpr int kNoIdleLogout = 2;

  // Makes the token driver for a device code; null when the code has none.
  using DriverFactory = std::function<std::unique_ptr<CTokenBase>(CSlot* slot, const std::string& devicePath,
                                                                  unsigned long deviceCode, bool firstProcess)>;
  // Makes the object store of a recognised token (the module's makes a CBuddyStore).
  using StoreFactory = std::function<std::unique_ptr<CStoreBase>(CTokenBase* token, CSlot* slot, bool firstProcess,
                                                                 const std::string& ipcBase)>;
  // The wall clock of the idle logout, in seconds.
  using Clock = std::function<time_t()>;
  // How many sessions the application has open on a slot: the sessions are above the
  // slots, and the slot manager is given this at its initialisation.
  using SessionCounter = std::function<CK_ULONG(CK_SLOT_ID slotId)>;

  // host is the manager that keeps the slot (null for none). ipcBase starts the slot's
  // cross-process names (its mutex and its store's blocks); the module's when empty.
  CSlot(SlotHost* host, CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess,
        const std::string& ipcBase = {});
  ~CSlot() override;
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Process-wide seams: the driver maker (empty restores the module's drivers), the
  // store maker (empty restores the module's store) and the idle clock (empty restores
  // the system clock).
  static void SetDriverFactory(DriverFactory factory);
  static void SetStoreFactory(StoreFactory factory);
  static std::unique_ptr<CTokenBase> MakeModuleDriver(CSlot* slot, const std::string& devicePath,
                                                      unsigned long deviceCode, bool firstProcess);
  static void SetClock(Clock clock);

  // --- Connection -------------------------------------------------------------------------
  // Resets the slot to "no token" under the given identity; only called without a token.
  void Initialize(CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess);
  // Attaches and recognises the token of the device; an empty path attaches nothing (0).
  CK_RV Connect(const std::string& devicePath, unsigned long deviceCode);
  // A connect that failed while the device stays attached (a card that was changing, or
  // busy, at that moment) is tried again by the calls that come, at most once a
  // kConnectRetryMs and kConnectRetries times for one device: a process must not keep a
  // card that it could not read at the first try unrecognised for good. The caller holds
  // the slot.
  void RetryFailedConnect();
  static constexpr unsigned kConnectRetryMs = 1000;
  static constexpr int kConnectRetries = 5;
  // File-system kind of the attached token (CTokenBase::kApp*); 0 without a token.
  uint64_t ProbeApplication(unsigned long deviceCode);
  // Drops store, objects and token (removed: the device has gone, and the store's shared
  // blocks are cleared with it).
  void Disconnect(bool removed);
  // Drops store, objects and token of a device that another process found gone: the
  // shared blocks are that process's to clear, and may already hold the device that took
  // its place.
  void DisconnectMirrored() { DisconnectAs(true, false); }
  // Which attachment of this slot's object the token is: it changes with every connect
  // and disconnect, so a session opened on one token can tell that the slot moved on.
  uint64_t GetAttachment() const { return attachment_; }
  // The count of attachments in the shared slot table that the token was connected for.
  uint32_t GetSharedAttachment() const { return sharedAttachment_; }
  void SetSharedAttachment(uint32_t count) { sharedAttachment_ = count; }
  // The card the shared slot table says is attached (its serial number; zeros: not known):
  // a connect that finds another card in the reader attaches nothing and has the slot
  // reported anew. Set before the connect, by the thread that connects.
  void ExpectCard(const std::array<uint8_t, 8>& serial) { expectedSerial_ = serial; }
  // The serial number of the attached card as its driver read it; zeros when none was.
  std::array<uint8_t, 8> GetCardSerial() const;
  // Whether the device this process attached is still the one every process has: false
  // once another process found it gone, before this one has mirrored that.
  bool IsAttachmentCurrent() const;

  // --- Locking and login --------------------------------------------------------------------
  // Takes the slot for one operation (recursive per thread): 0 or CKR_CANT_LOCK. The
  // slot is held against the other threads of this process first, then against the other
  // processes of the user (its named mutex), always in that order.
  //
  // A caller waits for a slot that another thread or process holds at most the settings'
  // [slots] lock_wait_ms (kDefaultLockWaitMs without one), longer than the longest command
  // a token runs: a holder that has not let go by then is stuck in an exchange with its
  // reader, and the caller gets CKR_DEVICE_ERROR instead of waiting with it. The slot
  // reads that bound once, when it is made: the lock is taken by every call of an
  // application, and the settings do not change while the process runs.
  CK_RV Lock() override;
  CK_RV LockWithin(unsigned waitMs);
  void Unlock() override;
  static constexpr unsigned kDefaultLockWaitMs = 300000;
  // The bound as the settings give it now.
  static unsigned LockWaitMs();
  // Logs the slot out when its holder lets go: for a logout that cannot wait for the slot
  // (the last session closed while a thread of this process is stuck in the reader). The
  // next Lock applies it.
  void LogoutWhenFree() { logoutPending_ = true; }
  // Whether no thread of this process holds the slot, waiting at most ms for that; the
  // slot's objects may go only then.
  bool IsFreeWithin(unsigned ms);
  // Holds the slot against this process's other threads only, for an operation that
  // computes in the process and never reaches the token or what processes share.
  void LockInProcess() { threadLock_.Lock(); }
  void UnlockInProcess() { threadLock_.Unlock(); }
  int CheckLoginTimeout();
  int RestartIdleTimer();
  CK_RV Logout() override;
  CK_RV Login(CK_USER_TYPE userType, const unsigned char* pin, CK_ULONG pinLen);
  // Records a login that the on-screen PIN dialog verified.
  CK_RV SetLoggedIn(CK_USER_TYPE userType);
  // Verifies the slot's remembered user PIN on the token; changes no login state.
  CK_RV VerifyCachedPin();
  // Changes the user's (CKU_USER, CKU_CONTEXT_SPECIFIC) or the SO's PIN on the token, marks
  // the change in the token information and logs in again with the new PIN. The
  // remembered login goes: it held the old PIN.
  CK_RV ChangePin(CK_USER_TYPE userType, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                  CK_ULONG newLen);
  // Whether the token information's PIN length limits (4 and 8 where it gives 0) admit
  // the length; false without a store or its information.
  bool IsPinLengthValid(CK_USER_TYPE userType, CK_ULONG length);
  // The token information flags after a PIN of that user type was changed or set.
  static CK_FLAGS FlagsAfterPinChange(CK_FLAGS flags, CK_USER_TYPE userType);
  // The token information flags after a PIN command of that user type failed with rv:
  // the driver's PIN bits are added to the stored ones. After CKR_DEVICE_ERROR the driver
  // has read the card's PIN state again, so its bits of that PIN replace the stored ones.
  static CK_FLAGS FlagsAfterPinFailure(CK_FLAGS stored, CK_FLAGS token, CK_RV rv, CK_USER_TYPE userType);
  CK_RV ReservedQuery();

  // --- The encrypted PIN block --------------------------------------------------------------
  // A PIN kept by this process for the slot, encrypted under a key drawn when the slot
  // was made. It is a remembered login: it goes whenever the slot's remembered PIN goes
  // (the slot manager clears both), when the token goes and when another process changed
  // or locked the PIN.
  static constexpr CK_ULONG kPinBlockSize = 16;
  // 1 to 16 bytes without a zero byte (the block ends the PIN at its first zero).
  CK_RV StoreEncryptedPin(const unsigned char* pin, CK_ULONG length);
  // The PIN back into out (16 bytes, zero-padded) and its length; 0 when none is kept.
  CK_RV LoadEncryptedPin(unsigned char* out, CK_ULONG* length);
  // Forgets the remembered login of the slot (the shared one and the block), and this
  // process's PIN digest in the driver, which the card takes as the PIN.
  void ClearEncryptedPin();
  // Forgets only the block.
  void WipeEncryptedPinBlock();

  // --- Slot information, events, token management -------------------------------------------
  CK_RV GetSlotInfo(CK_SLOT_INFO* info) const;
  CK_RV HandleEvent(const SlotEventRecord& record);
  // Rebuilds the slot's token objects from the mirrored records.
  CK_RV Refresh();
  CK_RV InitToken(const unsigned char* soPin, CK_ULONG soPinLen, const unsigned char* label);
  CK_RV FormatToken(const FormatTokenParams* params);
  CK_RV SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                    unsigned long* answerLen, unsigned int smKind, const unsigned char* key, unsigned long keyLen);

  // --- Objects --------------------------------------------------------------------------------
  CK_RV CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle, SessionRights session);
  // Registers the object, giving it a handle first when it has none. The slot takes the
  // object and becomes its owner; null (and the object deleted) when it cannot be
  // registered.
  CP11ObjBase* AddObject(std::unique_ptr<CP11ObjBase> object);
  CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle);
  const CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) const;
  CK_RV UpdateTokenObject(CP11ObjBase* object);
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle, SessionRights session);
  // The container of that name (letters compared without regard to case), or null.
  CP11Obj_Container* FindContainerByName(const std::string& name) override;
  CK_RV RebuildContainers();
  // An empty container of that name on the token (its name with a zero byte, no member
  // yet), handed out; the slot keeps it. Names of 270 bytes or more: CKR_DATA_LEN_RANGE;
  // an empty name or one with a backslash or a zero byte: CKR_ARGUMENTS_BAD.
  CK_RV CreateContainer(const std::string& name, CP11Obj_Container** container);
  // Containers of the older token layout (stores of type 0x10002) are named by a token
  // data object labelled "NEWKEYSET_" and the name. Creating one writes that object
  // unless it exists; destroying one destroys it (true when one went). On any other
  // store both leave everything as it is (0; false).
  CK_RV CreateContainerLabelObject(CP11Obj_Container* container);
  bool DestroyContainerLabelObject(const std::string& name);
  // Destroys the container of that name and every member (a private member needs the
  // user's login, as for any private object).
  CK_RV DestroyContainerByName(const std::string& name);
  // Whether a container has exactly that name (letter case counts).
  bool ContainerNameExists(const std::string& name);
  // A container built from a template like the other classes; not registered.
  CK_RV CreateContainerFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                    std::unique_ptr<CP11Obj_Container>* container);
  // Destroys the object and every other object whose CKA_ID is the same, as
  // DestroyObject does; the first failure ends the walk.
  CK_RV DestroyObjectsWithSameId(CK_OBJECT_HANDLE handle);
  // Destroys every object whose CKA_ID without its last two bytes is not the template's
  // CKA_ID without its last two bytes (objects without a CKA_ID stay).
  CK_RV DestroyObjectsWithOtherId(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // The store's views of one area brought up to date with the other processes.
  CK_RV ReloadStore(bool publicPart);
  // Deletes the object when the slot's map holds it; false (nothing deleted) otherwise.
  bool RemoveObject(CP11ObjBase* object);

  // --- Key generation -------------------------------------------------------------------------
  CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                    CK_OBJECT_HANDLE* handle, SessionRights session);
  CK_RV GenerateSecretKeyObject(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                std::unique_ptr<CP11ObjBase>* out);
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                        const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount, CK_OBJECT_HANDLE* publicHandle,
                        CK_OBJECT_HANDLE* privateHandle, SessionRights session);
  CK_RV AllocateRsaKeySpec(CK_BYTE* keySpec) override;
  CK_RV AllocateSm2KeySpec(CK_BYTE* keySpec) override;
  CK_RV FindKeySpecByModulus(const unsigned char* modulus, CK_ULONG len, CK_BYTE* keySpec) override;
  CK_RV WriteRsaPublicKey(CK_BYTE keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                          const unsigned char* exponent, CK_ULONG exponentLen) override;

  // --- Accessors --------------------------------------------------------------------------------
  CK_SLOT_ID GetSlotId() const override { return slotId_; }
  std::string GetReaderName() const;
  // The device the slot was last connected to (empty while nothing is attached).
  std::string GetDevicePath() const;
  unsigned long GetDeviceCode() const { return deviceCode_; }
  CTokenBase* GetToken() const override { return token_.get(); }
  CStoreBase* GetStore() const { return store_.get(); }
  bool HasStore() const override { return store_ != nullptr; }
  // How many sessions the application has open on the slot (none without a host).
  CK_ULONG CountSessions() const;
  ObjectMap& GetObjectMap() override { return objects_; }
  const ObjectMap& GetObjectMap() const { return objects_; }
  const std::vector<unsigned char>* GetInitPinParam() const override { return &initPinParam_; }
  uint64_t GetFileSystemKind() const { return fileSystemKind_; }
  CK_ULONG GetLoginState() const { return loginState_; }
  bool IsTokenPresent() const { return tokenPresent_; }
  bool IsTokenRecognized() const { return recognized_; }
  bool IsStoreReady() const { return !storePending_; }
  bool IsUserLoggedIn() const override { return loginState_ == kUserLoggedIn; }
  bool IsSOLoggedIn() const { return loginState_ == kSoLoggedIn; }
  bool IsLoggedOut() const { return loginState_ == kNobodyLoggedIn; }

  // CStoreOwner: a store's slot event goes to the other processes.
  void PostSlotEvent(CK_ULONG code, CK_ULONG extra) override;

  // TokenSlot: the dialogs name the token by its label, and a PIN the token accepted in
  // one becomes the slot's remembered login.
  std::string TokenLabel() override;
  void RememberPin(const unsigned char* pin, CK_ULONG length) override;
  // The card lost this process's login and did not take it back: logged out, as the card is.
  void OnLoginLost() override { Logout(); }
  void OnDeviceLost() override;

 private:
  // Builds an object of the template's class with its defaults applied (not registered).
  CK_RV MakeObjectOfClass(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                          std::unique_ptr<CP11ObjBase>* out);
  CK_RV MakeSecretKeyObject(CK_KEY_TYPE keyType, std::unique_ptr<CP11ObjBase>* out);
  // Applies the creation template to an object made by MakeObjectOfClass.
  CK_RV ApplyCreationTemplate(CK_OBJECT_CLASS cls, CP11ObjBase* object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV CheckFreeSpace(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool isPrivate);
  // The key material of a new token key (class 2 or 3) to the card, after every check of
  // its creation; other classes write nothing here.
  CK_RV WriteTokenKeyMaterial(CK_OBJECT_CLASS cls, CP11ObjBase* object);
  CK_RV CleanCertificateIndexes(CP11ObjBase* certificate);
  // The module's store, or what the store seam makes.
  std::unique_ptr<CStoreBase> MakeStore(bool firstProcess);
  // Whether the store keeps the older token layout, whose containers are named by
  // "NEWKEYSET_" data objects.
  bool HasOlderLayoutStore() const;
  // The data object that names the container of the older layout, or null.
  CP11ObjBase* FindContainerLabelObject(const std::string& name);
  // An empty container of that name (name and zero byte), not registered.
  CK_RV NewNamedContainer(const std::string& name, std::unique_ptr<CP11Obj_Container>* container);
  // Destroys the listed objects that are still there, in order; the first failure.
  CK_RV DestroyEach(const std::vector<CK_OBJECT_HANDLE>& handles);
  void RemoveObject(CK_OBJECT_HANDLE handle);
  void DropAllObjects();
  // Brings the object map up to date with the store, so that new token handles are
  // allocated against every object the other processes made.
  CK_RV RefreshTokenObjects();

  CK_RV GenerateRsaKeyPairObjects(const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                                  const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount,
                                  std::unique_ptr<CP11AsymKeyObj>* publicKey,
                                  std::unique_ptr<CP11AsymKeyObj>* privateKey);
  CK_RV GenerateRsaKeyPairOnToken(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  CK_RV GenerateRsaKeyPairInSoftware(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  CK_RV GenerateSm2KeyPairObjects(const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount,
                                  const CK_ATTRIBUTE* privateTmpl, CK_ULONG privateCount,
                                  std::unique_ptr<CP11AsymKeyObj>* publicKey,
                                  std::unique_ptr<CP11AsymKeyObj>* privateKey);
  CK_RV GenerateSm2KeyPairOnToken(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  // A pair for the card: both halves made token objects (an SM2 pair's also of the stored
  // SM2 key type), their containers named and the store's room checked, then generated
  // on the card by the algorithm's own steps. CKR_TOKEN_NOT_RECOGNIZED without a store.
  CK_RV GenerateTokenPair(bool sm2, CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  // Both halves built with their defaults, templates and CKA_LOCAL.
  CK_RV BuildKeyPairObjects(const CK_ATTRIBUTE* publicTmpl, CK_ULONG publicCount, const CK_ATTRIBUTE* privateTmpl,
                            CK_ULONG privateCount, std::unique_ptr<CP11AsymKeyObj>* publicKey,
                            std::unique_ptr<CP11AsymKeyObj>* privateKey);
  CK_RV NameKeyPairContainers(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  // Names both halves' containers and checks that the store takes the pair (public key
  // first, as it is created), before anything is generated on the card.
  CK_RV CheckTokenPair(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  // Whether private records are on the token that this process has not loaded (no user
  // is logged in): their keys' positions are not in the object map.
  bool HidesPrivateKeys() const;
  // The lowest position below taken.size() that no key takes: none of the map's (taken),
  // and, while private keys are hidden, none the card holds. CKR_DEVICE_MEMORY when none.
  CK_RV LowestFreePosition(const std::vector<bool>& taken, bool sm2, CK_BYTE* keySpec);
  // The token's ProbeKeyPosition; a card that cannot tell gives CKR_USER_NOT_LOGGED_IN.
  CK_RV ProbeCardPosition(bool sm2, size_t index, bool* held, std::vector<unsigned char>* publicPart);

  CK_RV LoginAs(CK_USER_TYPE userType, const unsigned char* pin, CK_ULONG pinLen, bool verifyOnToken);
  void MergePinFlags(CK_RV verifyResult, CK_USER_TYPE userType);
  CK_ULONG LoginTimeoutMs() const;
  // Holds the slot for letting go of what is attached: against this process's other
  // threads (waiting at most the lock bound), and against the other processes where their
  // holder lets go in that time (the objects are this process's own). Nothing is held
  // when a thread of this process still has the slot by then: it is stuck in the reader
  // with the token, which stays for it until a later connect or disconnect.
  class ReleaseHold {
   public:
    explicit ReleaseHold(CSlot& slot);
    ~ReleaseHold();
    ReleaseHold(const ReleaseHold&) = delete;
    ReleaseHold& operator=(const ReleaseHold&) = delete;
    bool Held() const { return threads_; }

   private:
    CSlot& slot_;
    bool threads_ = false;
    bool named_ = false;
  };

  // The thread lock, then the named mutex, each waited for until waitMs from now: kIpcOk,
  // kIpcTimedOut, or the named mutex's code, with neither held.
  unsigned long LockMutexes(unsigned waitMs);
  CK_RV ConnectOnce(const std::string& devicePath, unsigned long deviceCode);
  void DisconnectAs(bool removed, bool clearShared);
  std::string MutexName() const;
  void ResetSlotInfo();
  void DeleteToken();

  // Slot information and names; the texts are read by the slot manager's threads.
  mutable std::mutex textLock_;
  std::string readerName_;
  std::string devicePath_;
  CK_SLOT_INFO slotInfo_{};
  std::string ipcBase_;
  SlotHost* const host_;

  std::atomic<uint64_t> fileSystemKind_{0};
  std::atomic<CK_SLOT_ID> slotId_;
  std::atomic<bool> tokenPresent_{false};
  std::atomic<bool> recognized_{false};
  std::atomic<bool> storePending_{true};
  std::atomic<CK_ULONG> loginState_{kNobodyLoggedIn};
  std::atomic<bool> firstProcess_;
  std::atomic<unsigned long> deviceCode_{0};
  std::atomic<uint64_t> attachment_{0};
  std::atomic<uint32_t> sharedAttachment_{0};
  std::array<uint8_t, 8> expectedSerial_{};
  // The failed connects of the device attached now, and when the last one began; the
  // threads that hold the slot use them.
  std::atomic<int> failedConnects_{0};
  std::chrono::steady_clock::time_point lastConnect_{};
  ThreadMutex threadLock_;
  std::unique_ptr<CProcessMutex> mutex_;
  ObjectMap objects_;
  CK_OBJECT_HANDLE nextSessionHandle_ = kFirstSessionObjectHandle;
  std::unique_ptr<CStoreBase> store_;
  std::unique_ptr<CTokenBase> token_;
  std::vector<unsigned char> initPinParam_;
  std::atomic<bool> logoutPending_{false};
  const unsigned lockWaitMs_ = LockWaitMs();
  std::atomic<bool> idleTimerRunning_{false};
  std::atomic<time_t> idleTimerStart_{0};
  // The encrypted PIN block and its key; the slot manager's threads clear it too.
  std::mutex pinBlockLock_;
  unsigned char pinBlockKey_[8] = {};
  bool pinBlockKeyDrawn_ = false;
  SecretBytes pinBlock_;
};
