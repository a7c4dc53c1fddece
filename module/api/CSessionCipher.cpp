// The session's encryption and decryption: admission, the operation bits and the
// context login around the cipher engine.

#include <cstring>

#include "api/CSession.h"
#include "api/SessionKeys.h"
#include "crypto/CDigestObj.h"

// Runs encryption and decryption by wrapping session bookkeeping around two separate
// CipherOperation engines, one per direction. An init call lets the engine accept the key and
// mechanism and only then sets the OP_ bit; the later calls refuse to run without that bit and
// hand the work to the engine. Their result passes through SettleCipher, which drops the bit and
// the context login once the engine is no longer active. AbortOperation ends an operation from
// outside, including a signature, verification or digest. The two padding helpers are static and
// touch no session state.
bool CSession::PadPkcs7(unsigned char* buffer, CK_ULONG blockSize, CK_ULONG dataLength, CK_ULONG* padLength) {
  // The pad length is stored in single bytes, hence the limit of 255.
  if (buffer == nullptr || blockSize == 0 || blockSize > 255) return false;
  // buffer starts at the last block, not at the whole data, and needs room for blockSize bytes.
  // With blockSize 16 and dataLength 20, kept is 4 and twelve bytes of value 12 follow; with
  // dataLength 32 a whole block of sixteen 16s is written.
  const CK_ULONG kept = dataLength % blockSize;
  const CK_ULONG pad = blockSize - kept;
  std::memset(buffer + kept, static_cast<int>(pad), pad);
  if (padLength != nullptr) *padLength = pad;
  return true;
}

bool CSession::UnpadPkcs7(const unsigned char* buffer, CK_ULONG blockSize, CK_ULONG length, CK_ULONG* dataLength) {
  if (buffer == nullptr || blockSize == 0 || length == 0 || length < blockSize) return false;
  const CK_ULONG pad = buffer[length - 1];
  // Since length is at least blockSize, this bound also keeps length - pad from wrapping below
  // zero.
  if (pad == 0 || pad > blockSize) return false;
  // Every pad byte carries the pad length; anything else is not a block this padding made.
  for (CK_ULONG i = length - pad; i < length; ++i) {
    if (buffer[i] != pad) return false;
  }
  *dataLength = length - pad;
  return true;
}

// Callers pass the engine's call as the rv argument, so it has finished before this body runs, and
// op, a reference, shows the state that call left.
CK_RV CSession::SettleCipher(CK_ULONG operation, const CipherOperation& op, CK_RV rv) {
  if (!op.IsActive()) {
    EndOperation(operation);
    ClearContextLogin();
  }
  return rv;
}

CK_RV CSession::EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // An encryption may start beside anything and replaces a running one.
  const CK_RV rv = encryptOp_.Init(GetSlot(), mechanism, key, CKA_ENCRYPT);
  if (rv != CKR_OK) return rv;
  BeginOperation(OP_ENCRYPT);
  return CKR_OK;
}

CK_RV CSession::Encrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if ((GetActiveOperations() & OP_ENCRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  return SettleCipher(OP_ENCRYPT, encryptOp_, encryptOp_.Encrypt(HasContextLogin(), in, len, out, outLen));
}

CK_RV CSession::EncryptUpdate(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if ((GetActiveOperations() & OP_ENCRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  return SettleCipher(OP_ENCRYPT, encryptOp_, encryptOp_.EncryptUpdate(HasContextLogin(), in, len, out, outLen));
}

CK_RV CSession::EncryptFinal(unsigned char* out, CK_ULONG* outLen) {
  if ((GetActiveOperations() & OP_ENCRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  return SettleCipher(OP_ENCRYPT, encryptOp_, encryptOp_.EncryptFinal(out, outLen));
}

CK_RV CSession::DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CStoreOwner* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CP11ObjBase* object = SessionKeys::Find(slot, key);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // C_Decrypt deciphers only for the logged-in user: a decryption with a private key it
  // could never finish is not started.
  const CK_RV login = SessionKeys::CheckLogin(*object, false);
  if (login != CKR_OK) return login;
  if (!SessionKeys::TokenReady(slot)) return CKR_DEVICE_ERROR;
  // Key, login and token errors win over CKR_OPERATION_ACTIVE, and a refused start leaves
  // decryptOp_ untouched.
  const CK_RV admitted = AdmitOperation(OP_DECRYPT);
  if (admitted != CKR_OK) return admitted;
  const CK_RV rv = decryptOp_.Init(slot, mechanism, key, CKA_DECRYPT);
  if (rv != CKR_OK) return rv;
  BeginOperation(OP_DECRYPT);
  return CKR_OK;
}

CK_RV CSession::Decrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if ((GetActiveOperations() & OP_DECRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  return SettleCipher(OP_DECRYPT, decryptOp_, decryptOp_.Decrypt(HasContextLogin(), in, len, out, outLen));
}

CK_RV CSession::DecryptUpdate(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if ((GetActiveOperations() & OP_DECRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  return SettleCipher(OP_DECRYPT, decryptOp_, decryptOp_.DecryptUpdate(HasContextLogin(), in, len, out, outLen));
}

CK_RV CSession::DecryptFinal(unsigned char* out, CK_ULONG* outLen) {
  if ((GetActiveOperations() & OP_DECRYPT) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  return SettleCipher(OP_DECRYPT, decryptOp_, decryptOp_.DecryptFinal(out, outLen));
}

void CSession::AbortOperation(CK_ULONG operation) {
  // Read before the End calls clear the bit, so aborting an operation that does not run leaves a
  // context login in place. The comparisons below expect exactly one OP_ bit; a combined mask
  // would match none of them.
  const bool running = (GetActiveOperations() & operation) != 0;
  if (operation == OP_ENCRYPT) encryptOp_.End();
  if (operation == OP_DECRYPT) decryptOp_.End();
  if (operation == OP_SIGN) EndSign();
  if (operation == OP_VERIFY) EndVerify();
  if (operation == OP_DIGEST) Operations().digest.reset();
  EndOperation(operation);
  if (running && (operation & (OP_ENCRYPT | OP_DECRYPT | OP_SIGN)) != 0) ClearContextLogin();
}
