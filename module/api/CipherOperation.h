#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

#include "api/DataSlicer.h"
#include "api/MechanismCopy.h"

class CKeyObject;
class CRC4Stream;
class CStoreOwner;

// The state and engine of one encryption or decryption: the mechanism (with its IV,
// advanced as blocks are processed), the key's handle, the input that does not yet fill a
// block, and for RC4 the operation's own key stream. The key object is looked up by its
// handle on every call and its schedule is prepared for this operation's mechanism before
// each use, so operations of other sessions on the same key do not disturb this one.
//
// Calls follow the PKCS#11 length convention. An operation ends when a call produces its
// final output, and on every error other than CKR_BUFFER_TOO_SMALL; a size query and a
// too small buffer leave it exactly as it was, IV and pending input included. Once an
// update has taken input, a single-part call answers CKR_OPERATION_ACTIVE and changes
// nothing.
class CipherOperation {
 public:
  CipherOperation();
  ~CipherOperation();
  CipherOperation(const CipherOperation&) = delete;
  CipherOperation& operator=(const CipherOperation&) = delete;

  // Starts the operation with the key of that handle in the session's slot (null when it
  // is gone: CKR_SESSION_HANDLE_INVALID), where every later call looks the key up again.
  // usage is the attribute that must allow it (CKA_ENCRYPT, CKA_DECRYPT), 0 when the
  // caller checked another one. A failure leaves a running operation as it was.
  CK_RV Init(CStoreOwner* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage);
  bool IsActive() const { return active_; }
  CK_OBJECT_HANDLE KeyHandle() const { return key_; }
  CK_MECHANISM_TYPE MechanismType() const { return mechanism_.Type(); }
  void End();

  // contextLogin: a context-specific login was made for the operation.
  CK_RV Encrypt(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV EncryptUpdate(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                      CK_ULONG* outLen);
  CK_RV EncryptFinal(unsigned char* out, CK_ULONG* outLen);
  CK_RV Decrypt(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV DecryptUpdate(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                      CK_ULONG* outLen);
  CK_RV DecryptFinal(unsigned char* out, CK_ULONG* outLen);

  // Runs the mechanism's cipher with the key over len bytes (whole blocks); output at the
  // same offsets as the input. CBC mechanisms advance the IV held in mechanism.
  CK_RV CipherBlocks(CKeyObject& key, CK_ULONG blockSize, MechanismCopy& mechanism, const unsigned char* in,
                     unsigned char* out, CK_ULONG len, bool encrypt);

  // One mechanism's cipher, padding, key kind and IV place.
  struct Row;

 private:
  // The start of both single-part calls. answered: the call's answer is rv (errors, and
  // SM2, which is done here); otherwise key, mechanism row and block size are ready.
  CK_RV StartSingle(bool encrypt, bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                    CK_ULONG* outLen, CKeyObject** key, const Row** row, CK_ULONG* blockSize, bool* answered);
  // Checks shared by every call that carries data: active, arguments, key, login.
  CK_RV Prepare(bool needLogin, bool contextLogin, const unsigned char* in, CK_ULONG len, CK_ULONG* outLen,
                CKeyObject** key);
  CK_RV Update(bool encrypt, bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
               CK_ULONG* outLen);
  // The start of both final calls. answered: the call's answer is rv (unpadded
  // mechanisms, size queries, errors); otherwise key and block size are ready.
  CK_RV StartFinal(bool encrypt, unsigned char* out, CK_ULONG* outLen, CKeyObject** key, CK_ULONG* blockSize,
                   bool* answered);
  CK_RV ResolveKey(CKeyObject** key) const;
  CK_RV BlockSize(CKeyObject& key, bool encrypt, CK_ULONG* blockSize) const;
  CK_RV Sm2EncryptWithKey(CKeyObject& key, const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV Sm2DecryptWithKey(CKeyObject& key, const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV Fail(CK_RV rv);

  CStoreOwner* slot_ = nullptr;
  CK_OBJECT_HANDLE key_ = 0;
  MechanismCopy mechanism_;
  DataSlicer pending_;
  std::unique_ptr<CRC4Stream> stream_;
  bool active_ = false;
  bool multiPart_ = false;  // an update has taken input: single-part calls are refused
};
