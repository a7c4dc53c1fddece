#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

class CTokenBase;
class CStoreOwner;
class CP11ObjBase;
struct FormatTokenParams;

// A slot's token object store: it mirrors the token's store files in memory that every
// process shares, places and removes the records of token objects, turns records back
// into objects, and keeps the token information of the store's header. The slot owns
// its store and calls it under the slot's lock.
class CStoreBase {
 public:
  // File-system kind 0x20000, version 1.
  static constexpr CK_ULONG kStoreType = 0x20001;

  // token may be null (no token attached); owner is the slot that owns the store.
  CStoreBase(CTokenBase* token, CStoreOwner* owner) : token_(token), owner_(owner) {}
  virtual ~CStoreBase() = default;
  CStoreBase(const CStoreBase&) = delete;
  CStoreBase& operator=(const CStoreBase&) = delete;

  CTokenBase* GetToken() const { return token_; }
  CStoreOwner* GetOwner() const { return owner_; }

  virtual CK_ULONG GetStoreType() const = 0;

  // --- Shared mirrors ----------------------------------------------------------------
  virtual CK_RV Load() = 0;
  virtual CK_RV PostLoad() = 0;
  // Reserved entries of the store interface: they do nothing and answer 0.
  virtual CK_RV Reserved5() = 0;
  virtual CK_RV Reserved22() = 0;
  virtual CK_RV Reload(bool publicPart) = 0;
  virtual CK_RV LoadPublic(bool bump) = 0;
  virtual CK_RV LoadPrivate() = 0;
  virtual CK_RV AttachPrivateSegment() = 0;
  virtual void InvalidatePrivate() = 0;
  // Finishes, for every process, a change that another process was carrying to the
  // token when it died (it let go of the slot only by ending): what the token holds
  // becomes what every process shows. Called with the slot held, before the store is
  // read or changed; costs nothing when no change was cut short. CKR_OK, or the token's
  // code when it cannot be read (the store then refuses changes until it can).
  virtual CK_RV RecoverInterruptedChange() = 0;
  virtual void Detach() = 0;
  // Detaches, then waits until every process has let the blocks go: each block is
  // attached again by name, a few times a short while apart, until it no longer exists.
  // CKR_CANT_LOCK when one outlives its tries.
  virtual CK_RV DetachAndWait() = 0;
  virtual CK_RV ClearSegments() = 0;

  // --- Token objects -------------------------------------------------------------------
  virtual CK_RV AllocateHandle(CP11ObjBase* object) = 0;
  virtual CK_RV CreateObject(CP11ObjBase* object) = 0;
  virtual CK_RV CreateObject64(CP11ObjBase* object) = 0;
  virtual CK_RV CreateKeyObject(CP11ObjBase* object) = 0;
  virtual CK_RV CreateKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey) = 0;
  virtual CK_RV DestroyObject(CP11ObjBase* object) = 0;
  virtual CK_RV SaveObject(CP11ObjBase* object) = 0;
  virtual CK_RV SetDefaultContainerName(CP11ObjBase* object) = 0;
  virtual CK_RV DestroyContainer(const std::string& name) = 0;
  virtual CK_RV UpdateObject(CP11ObjBase* object) = 0;
  virtual CK_RV UpdateIndexObject(CP11ObjBase* object, bool firstIndex) = 0;
  virtual CK_RV LoadObjects() = 0;
  // Whether the private area's directory names any record: the token then has private
  // objects, which a process without the user's login has not loaded.
  virtual bool HoldsPrivateRecords() = 0;
  // Every check CreateObject makes before it writes, for objects about to be created in
  // this order (a key pair: the public key, then the private one): the container name it
  // fills or refuses, the record it refuses to serialise, the room it finds for the
  // records and their container. Creations that write to the card first (key material)
  // run it before that write, so that a refusal leaves the card untouched. Nothing is
  // placed; the code CreateObject would answer.
  virtual CK_RV CheckCreateObjects(const std::vector<CP11ObjBase*>& objects) = 0;

  // --- Token information, initialisation, formatting -------------------------------------
  virtual bool IsTokenInitialized() const = 0;
  virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
  virtual CK_RV SetLabel(const char* label) = 0;
  virtual CK_RV SetTokenFlags(uint32_t flags) = 0;
  virtual CK_RV SetLoginTimeout(CK_ULONG milliseconds) = 0;
  virtual CK_RV GetLoginTimeout(CK_ULONG* milliseconds) const = 0;
  // Key positions of a key-pair kind: 0 RSA, 0x10009 SM2; 0 for any other kind.
  virtual uint8_t GetKeySpecCount(CK_ULONG kind) const = 0;
  // The first reserved byte of the header (offset 106).
  virtual uint8_t GetHeaderWord106() const = 0;
  virtual CK_RV InitToken(const unsigned char* soPin, CK_ULONG soPinLen, const char* label) = 0;
  virtual CK_RV InitFileSystem(FormatTokenParams* params) = 0;
  virtual CK_RV Format(FormatTokenParams* params) = 0;

  // --- Token pass-through ------------------------------------------------------------------
  // The token's RSA public key at a key position, once the token is known to carry the
  // store's file system.
  virtual CK_RV ReadRsaPublicKey(uint8_t keySpec, unsigned char* modulus, unsigned long* modulusLen,
                                 unsigned char* exponent, unsigned long* exponentLen, int flag) = 0;
  virtual CK_RV WriteRsaPublicKey(uint8_t keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                                  const unsigned char* exponent, CK_ULONG exponentLen) = 0;

 protected:
  // --- Changes: only through StoreChange -------------------------------------------------
  friend class StoreChange;
  // How many changes are open.
  virtual int ChangeDepth() const = 0;
  virtual void OpenChange() = 0;
  // How the innermost change ends.
  enum class ChangeEnd {
    kWrite,     // outermost: written to the token and handed to the other processes, or
                // dropped when the token refuses it; inner: kept for the enclosing change
    kGiveBack,  // its edits given back
  };
  virtual CK_RV CloseChange(ChangeEnd end) = 0;
  // Once no change is open any more: rebuilds the slot's objects from the store when a
  // change was given back or failed, so that none shows what the token does not hold.
  virtual void SettleObjects() = 0;

  CTokenBase* token_;
  CStoreOwner* owner_;
};
