#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/CipherOperation.h"
#include "api/MechanismCopy.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/CP11ObjBase.h"
#include "slots/SessionRights.h"

class CDigestObj;
class CP11Obj_RSAPrvKey;
class CP11Obj_RSAPubKey;
class CSlot;
class CStoreOwner;
class CTokenBase;

// One PKCS#11 session: the slot it was opened on, whether it may write, which
// operations run, the state each running operation carries from call to call, and the
// find snapshot.
//
// Methods that work on objects take the session's slot as the entry point's prologue
// found it (null when the slot is gone) and run under that slot's lock. Keys are kept
// by handle and looked up again on every call, so a key destroyed meanwhile is noticed
// instead of being used after it was freed.
class CSession {
 public:
  // Active-operation bits.
  static constexpr CK_ULONG OP_FIND = 0x01;
  static constexpr CK_ULONG OP_DIGEST = 0x02;
  static constexpr CK_ULONG OP_ENCRYPT = 0x04;
  static constexpr CK_ULONG OP_DECRYPT = 0x08;
  static constexpr CK_ULONG OP_SIGN = 0x10;
  static constexpr CK_ULONG OP_VERIFY = 0x20;
  static constexpr CK_ULONG OP_DATA = 0x40;

  // A signature or a verification between its calls: the mechanism, the key by handle,
  // and for multi-part hash-and-sign the digest of the parts fed so far.
  struct KeyOperation {
    MechanismCopy mechanism;
    CK_OBJECT_HANDLE key = 0;
    std::unique_ptr<CDigestObj> digest;

    KeyOperation();
    ~KeyOperation();
  };

  // What the sign, verify and digest engines keep between calls (the cipher operations
  // keep theirs in their own CipherOperation). Each operation owns its state: the digest
  // operation and multi-part signing and verification have a digest object each.
  struct OperationState {
    KeyOperation sign;
    KeyOperation verify;
    std::vector<unsigned char> xmlMessage;
    bool xmlMode = false;
    std::unique_ptr<CDigestObj> digest;
    bool digestUpdated = false;  // C_DigestUpdate has fed the digest: C_Digest is refused

    OperationState();
    ~OperationState();
  };

  // How a session finds its slot by id: the slot as its keys see it (objects, token,
  // login), null when there is no such slot.
  using SlotLookup = std::function<CStoreOwner*(CK_SLOT_ID)>;

  // The session table hands every session the module's slot look-up; a session made
  // without one finds no slot.
  explicit CSession(CK_SLOT_ID slotId, SlotLookup lookup = {});
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_SLOT_ID GetSlotId() const { return slotId_; }
  // The slot's attachment the session was opened on (CSlot::GetAttachment): the session
  // and its handles belong to that token, and end with it.
  uint64_t GetAttachment() const { return attachment_; }
  void SetAttachment(uint64_t attachment) { attachment_ = attachment; }
  bool IsReadWrite() const { return readWrite_; }
  void SetReadWrite(bool readWrite) { readWrite_ = readWrite; }

  // The session's slot and its token driver through the session's slot look-up; null
  // when the look-up does not know the slot (or the slot has no driver).
  CStoreOwner* GetSlot() const;
  CTokenBase* GetToken() const;

  // The PKCS#11 state from the slot's login state and the read-write flag.
  CK_STATE GetState(const CSlot& slot) const;
  // CKR_ARGUMENTS_BAD for null info, CKR_TOKEN_NOT_PRESENT without a slot.
  CK_RV GetSessionInfo(const CSlot* slot, CK_SESSION_INFO* info) const;

  // --- Operations ------------------------------------------------------------------
  CK_ULONG GetActiveOperations() const { return active_.load(); }
  // Whether an operation (one OP_ bit) may start beside those that run now:
  // CKR_OPERATION_ACTIVE when it may not.
  CK_RV AdmitOperation(CK_ULONG operation) const;
  void BeginOperation(CK_ULONG operation) { active_.fetch_or(operation); }
  void EndOperation(CK_ULONG operation) { active_.fetch_and(~operation); }
  OperationState& Operations() { return state_; }

  // The key of a running operation (one of OP_ENCRYPT, OP_DECRYPT, OP_SIGN, OP_VERIFY);
  // 0 when that operation does not run.
  CK_OBJECT_HANDLE OperationKey(CK_ULONG operation) const;

  // Keeps a copy of data as the session's operation data and marks OP_DATA, which stays
  // for the session's life. Refused (CKR_OPERATION_ACTIVE) while a decryption or a
  // signature runs; CKR_HOST_MEMORY when the copy cannot be made, the old data kept.
  CK_RV SetOperationData(const unsigned char* data, CK_ULONG len);
  const SecretBytes& GetOperationData() const { return operationData_; }

  // The state field of the session information the session keeps: written here and by
  // the session table (SetSlotSessionStates), never read by C_GetSessionInfo, which
  // works its answer out from the slot's login afresh.
  CK_RV SetSessionState(CK_STATE state);
  CK_STATE GetStoredState() const { return storedState_.load(); }

  // A reserved session operation: it does nothing and answers CKR_OK.
  CK_RV ReservedOperation(CK_ULONG, CK_VOID_PTR, CK_ULONG, CK_VOID_PTR) { return CKR_OK; }

  bool HasContextLogin() const { return contextLogin_; }
  void SetContextLogin() { contextLogin_ = true; }
  void ClearContextLogin() { contextLogin_ = false; }

  // The DigestInfo prefix of a hash-and-sign mechanism followed by room for its hash:
  // the buffer, its prefix length and its whole length; null for other mechanisms.
  unsigned char* DigestInfoBuffer(CK_MECHANISM_TYPE signMechanism, CK_ULONG* prefixLength, CK_ULONG* length);

  // --- Find ------------------------------------------------------------------------
  // A search runs from FindObjectsInit to FindObjectsFinal: a second FindObjectsInit gets
  // CKR_OPERATION_ACTIVE, a FindObjectsFinal without a search CKR_OPERATION_NOT_INITIALIZED.
  CK_RV FindObjectsInit(CSlot* slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV FindObjects(CSlot* slot, CK_OBJECT_HANDLE* handles, CK_ULONG maxCount, CK_ULONG* count);
  CK_RV FindObjectsFinal();

  // --- Attributes --------------------------------------------------------------------
  CK_RV GetAttributeValue(CSlot* slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV SetAttributeValue(CSlot* slot, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // A boolean attribute of an object of the slot; *value untouched on failure.
  CK_RV GetObjectBool(CSlot* slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);

  // === Cryptographic operations: encrypt, decrypt, digest, sign, verify, recover =====
  // Engines of the C_ functions of the same names. They reach the keys through the
  // session's slot id, by handle, on every call. Each operation owns its state: the
  // encryption and the decryption have a cipher state each, and the digest operation,
  // multi-part signing and multi-part verification a digest object each. An operation
  // ends when it produces its result and on every error other than CKR_BUFFER_TOO_SMALL;
  // size queries leave it as it was.
  CK_RV EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Encrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV EncryptUpdate(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV EncryptFinal(unsigned char* out, CK_ULONG* outLen);
  CK_RV DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Decrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV DecryptUpdate(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV DecryptFinal(unsigned char* out, CK_ULONG* outLen);

  CK_RV DigestInit(const CK_MECHANISM* mechanism);
  CK_RV Digest(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV DigestUpdate(const unsigned char* in, CK_ULONG len);
  // The module digests no keys: CKR_FUNCTION_NOT_SUPPORTED, whatever runs. The exported
  // C_DigestKey gives the same answer itself and never comes here.
  CK_RV DigestKey(CK_OBJECT_HANDLE key);
  CK_RV DigestFinal(unsigned char* out, CK_ULONG* outLen);

  CK_RV SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  // isMessage: data is the whole message (C_Sign), not a hash.
  CK_RV Sign(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen, bool isMessage);
  // Whether the running signature needs the token: false only for a session key, which
  // signs in software.
  bool SignUsesToken();
  CK_RV SignUpdate(const unsigned char* in, CK_ULONG len);
  CK_RV SignFinal(unsigned char* out, CK_ULONG* outLen);
  CK_RV SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV SignRecover(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);

  CK_RV VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Verify(const unsigned char* in, CK_ULONG len, const unsigned char* signature, CK_ULONG signatureLen);
  CK_RV VerifyUpdate(const unsigned char* in, CK_ULONG len);
  CK_RV VerifyFinal(const unsigned char* signature, CK_ULONG signatureLen);
  CK_RV VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV VerifyRecover(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out, CK_ULONG* outLen);

  // Ends a running operation (one OP_ bit) without a result, for a call refused before
  // it reached its engine.
  void AbortOperation(CK_ULONG operation);

  // The 65-byte public point 04 || X || Y of an SM2 signing key: its own CKA_MODULUS,
  // else that of the slot's SM2 public key at the same key position.
  CK_RV FindSm2PublicPoint(CK_OBJECT_HANDLE signKey, unsigned char point[65]);

  // PKCS#7 padding of the last, partial block: writes p = blockSize - dataLength % blockSize
  // bytes of value p behind the dataLength % blockSize data bytes at buffer. False for a
  // missing buffer.
  static bool PadPkcs7(unsigned char* buffer, CK_ULONG blockSize, CK_ULONG dataLength, CK_ULONG* padLength);
  // Checks the padding at the end of length bytes and gives the data length.
  static bool UnpadPkcs7(const unsigned char* buffer, CK_ULONG blockSize, CK_ULONG length, CK_ULONG* dataLength);
  // === End of the cryptographic operations =============================================

 private:
  struct DigestInfoSlot {
    CK_MECHANISM_TYPE signMechanism;
    CK_ULONG prefixLength;
    CK_ULONG length;
    unsigned char bytes[19 + 64];
  };

  void EndFind();
  bool Visible(CSlot& slot, CK_OBJECT_HANDLE handle) const;

  // === State of the cryptographic operations ===========================================
  // Which keys an init call accepts before it looks at the mechanism.
  enum class KeyPrivacy { kAny, kPrivate, kPublic };

  // The checks every sign and verify init makes first: the slot, the key by handle (of
  // the privacy asked for), the token.
  CK_RV FindInitKey(CK_OBJECT_HANDLE key, KeyPrivacy privacy, CP11ObjBase** object);
  // C_VerifyInit and, with recover, C_VerifyRecoverInit.
  CK_RV StartVerify(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool recover);
  // The state of a signature or verification (OP_SIGN or OP_VERIFY).
  KeyOperation& KeyOperationOf(CK_ULONG operation);
  // Starts a signature or verification with a copy of mechanism.
  CK_RV StartKeyOperation(CK_ULONG operation, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  bool KeyOperationRuns(CK_ULONG operation);
  // Ends the operation and passes rv on, so a call can end it with the code it returns.
  CK_RV EndSign(CK_RV rv = CKR_OK);
  CK_RV EndVerify(CK_RV rv = CKR_OK);
  CK_RV EndKeyOperation(CK_ULONG operation, CK_RV rv);
  // The slot and its token as the calls after C_SignInit need them.
  CK_RV CheckSignToken() const;
  // The running operation's key as the class it must be; null when it is gone.
  CP11Obj_RSAPrvKey* SignKeyObject();
  CP11Obj_RSAPubKey* VerifyKeyObject();
  // The signing key, which must also be usable by the session's login.
  CK_RV LoggedInSignKey(CP11Obj_RSAPrvKey** key);
  // Finishes digest into the DigestInfo of the mechanism: the buffer with its prefix and
  // whole length, or null for a mechanism without one.
  unsigned char* FinishDigestInfo(CK_MECHANISM_TYPE type, CDigestObj& digest, CK_ULONG* prefix, CK_ULONG* total);
  // The PKCS#1 check of a signature over what digest has been fed.
  CK_RV VerifyDigest(CP11Obj_RSAPubKey& key, CK_MECHANISM_TYPE type, CDigestObj* digest,
                     const unsigned char* signature, CK_ULONG signatureLen);
  // Ends the cipher operation's bit once its engine has ended it.
  CK_RV SettleCipher(CK_ULONG operation, const CipherOperation& op, CK_RV rv);
  CK_RV SignWithKey(const unsigned char* message, CK_ULONG len, unsigned char* out, CK_ULONG* outLen, bool isMessage);
  CipherOperation encryptOp_;
  CipherOperation decryptOp_;
  // === End of the state of the cryptographic operations ================================

  CK_SLOT_ID slotId_;
  SlotLookup lookup_;
  uint64_t attachment_ = 0;
  bool readWrite_ = false;
  bool contextLogin_ = false;
  std::atomic<CK_ULONG> active_{0};
  std::atomic<CK_STATE> storedState_{0};
  SecretBytes operationData_;
  OperationState state_;
  std::vector<DigestInfoSlot> digestInfos_;

  // The find runs partly without the slot's lock (C_FindObjectsFinal takes none), so
  // its state has a lock of its own.
  std::mutex findLock_;
  CP11ObjBase findTemplate_;
  bool templateHasClass_ = false;
  std::vector<CK_OBJECT_HANDLE> snapshot_;
  size_t position_ = 0;
};

// The handle of a session: the object's address XOR 0x2A99AE01. Session objects the
// session creates carry the same value as their owner.
CK_SESSION_HANDLE MakeSessionHandle(const CSession* session);
// The session as the slot sees it when it makes or destroys objects for it; null for a
// call of the module's own.
SessionRights RightsOf(const CSession* session);
