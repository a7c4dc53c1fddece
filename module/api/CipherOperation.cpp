/*
 * Runs one encryption or decryption at a time for a session, from key and mechanism checks through
 * padding, block ciphering and unpadding. Init records the key handle, a private copy of the
 * mechanism and, for RC4, a stream; the single-part and update calls then look the key up again,
 * and a fixed table decides cipher, padding and IV place. Single-part calls handle the whole
 * message, while updates keep unfinished input and the advanced mechanism copy for the final call.
 * Size queries and short-buffer answers leave the operation active so that the caller can repeat
 * the call; success and most errors end it.
 */
#include "api/CipherOperation.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "api/CSession.h"
#include "api/SessionKeys.h"
#include "core/VendorDefs.h"
#include "crypto/Pkcs1.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CRC4KeyObj.h"
#include "objects/CSecretKeyObj.h"

namespace {

// kNone also covers raw RSA and RC4, where the input is ciphered as it stands. kSm2 marks the
// mechanism that leaves the block path altogether.
enum class Padding { kNone, kPkcs7, kPkcs1, kSm2 };
// Who ciphers: the RSA block loop here, the secret key's own cipher, or SM2 on the card.
enum class Cipher { kRsa, kKey, kSm2 };

}  // namespace

// One supported mechanism with everything the generic code needs to know about it. The IV fields
// are used twice: Init checks the parameter length against them, and CipherBlocks finds the IV
// through them.
struct CipherOperation::Row {
  CK_MECHANISM_TYPE mechanism;
  Cipher cipher;
  Padding padding;
  const char* keyName;  // for RSA: the public key's (encrypt); decryption takes the private key
  CK_ULONG ivOffset;    // where the IV starts in the parameter
  CK_ULONG ivLength;    // 0: the mechanism has no IV
};

namespace {

using Row = CipherOperation::Row;

// These names are compared with what GetTypeName returns, and the casts to the RSA classes in
// CipherBlocks rest on that match.
constexpr const char* kRsaPublicName = "RSA Public Key Object";
constexpr const char* kRsaPrivateName = "RSA Private Key Object";
// CK_RC2_CBC_PARAMS: the effective bits as a CK_ULONG, then the IV.
constexpr CK_ULONG kRc2IvOffset = sizeof(CK_ULONG);
// Used in both directions: added to the plaintext length when encrypting, subtracted from the
// ciphertext length when decrypting.
constexpr CK_ULONG kSm2Overhead = 96;
// 00 02 in front, at least eight padding bytes, and the 00 that separates them from the message: 2
// + 8 + 1.
constexpr CK_ULONG kPkcs1Overhead = 11;

// A mechanism without a row is refused by Init. The SM2 row has no key name, so its key is checked
// by class in the SM2 methods instead.
constexpr Row kRows[] = {
    {CKM_RSA_PKCS, Cipher::kRsa, Padding::kPkcs1, kRsaPublicName, 0, 0},
    {CKM_RSA_X_509, Cipher::kRsa, Padding::kNone, kRsaPublicName, 0, 0},
    {CKM_RC2_ECB, Cipher::kKey, Padding::kNone, "RC2 Object", 0, 0},
    {CKM_RC2_CBC, Cipher::kKey, Padding::kNone, "RC2 Object", kRc2IvOffset, 8},
    {CKM_RC2_CBC_PAD, Cipher::kKey, Padding::kPkcs7, "RC2 Object", kRc2IvOffset, 8},
    {CKM_RC4, Cipher::kKey, Padding::kNone, "RC4 Object", 0, 0},
    {CKM_DES_ECB, Cipher::kKey, Padding::kNone, "DES Object", 0, 0},
    {CKM_DES_CBC, Cipher::kKey, Padding::kNone, "DES Object", 0, 8},
    {CKM_DES_CBC_PAD, Cipher::kKey, Padding::kPkcs7, "DES Object", 0, 8},
    {CKM_DES3_ECB, Cipher::kKey, Padding::kNone, "3DES Object", 0, 0},
    {CKM_DES3_CBC, Cipher::kKey, Padding::kNone, "3DES Object", 0, 8},
    {CKM_DES3_CBC_PAD, Cipher::kKey, Padding::kPkcs7, "3DES Object", 0, 8},
    {CKM_AES_ECB, Cipher::kKey, Padding::kNone, "AES Object", 0, 0},
    {CKM_AES_CBC, Cipher::kKey, Padding::kNone, "AES Object", 0, 16},
    {CKM_AES_CBC_PAD, Cipher::kKey, Padding::kPkcs7, "AES Object", 0, 16},
    {CKM_SSF33_CBC, Cipher::kKey, Padding::kNone, "SSF33 Obj", 0, 16},
    {CKM_SSF33_ECB, Cipher::kKey, Padding::kNone, "SSF33 Obj", 0, 0},
    {CKM_SSF33_CBC_PAD, Cipher::kKey, Padding::kPkcs7, "SSF33 Obj", 0, 16},
    {CKM_SCB2_CBC, Cipher::kKey, Padding::kNone, "SCB2 Obj", 0, 16},
    {CKM_SCB2_ECB, Cipher::kKey, Padding::kNone, "SCB2 Obj", 0, 0},
    {CKM_SCB2_CBC_PAD, Cipher::kKey, Padding::kPkcs7, "SCB2 Obj", 0, 16},
    {CKM_SM2_CRYPT, Cipher::kSm2, Padding::kSm2, nullptr, 0, 0},
};

// Returns a pointer into the constant table, valid for the life of the program, or null for an
// unknown mechanism.
const Row* FindRow(CK_MECHANISM_TYPE mechanism) {
  for (const Row& row : kRows) {
    if (row.mechanism == mechanism) return &row;
  }
  return nullptr;
}

// Accepts null, so callers may pass the result of FindRow directly. RC4 counts as well, since its
// row is served by the secret key's cipher.
bool IsBlockCipherRow(const Row* row) {
  return row != nullptr && row->cipher != Cipher::kRsa && row->cipher != Cipher::kSm2;
}

// Only RSA depends on the direction. The result is null for the SM2 row, so callers rule that row
// out before comparing.
const char* KeyNameFor(const Row& row, bool encrypt) {
  if (row.cipher == Cipher::kRsa) return encrypt ? kRsaPublicName : kRsaPrivateName;
  return row.keyName;
}

// The IV inside the operation's parameter; Init made sure it is there.
unsigned char* IvOf(const Row& row, MechanismCopy& mechanism) { return mechanism.Parameter() + row.ivOffset; }

}  // namespace

CipherOperation::CipherOperation() = default;
CipherOperation::~CipherOperation() = default;

// Drops the key handle, mechanism copy, pending input and stream together, so nothing of this
// operation reaches the next one. The slot stays set; it is not used again until Init replaces it,
// because every other entry point tests active_ first.
void CipherOperation::End() {
  key_ = 0;
  mechanism_.Clear();
  pending_.clear();
  stream_.reset();
  active_ = false;
  multiPart_ = false;
}

// For errors that end the operation. Size queries and CKR_BUFFER_TOO_SMALL must not go through
// here, or the caller could not repeat the call with a proper buffer.
CK_RV CipherOperation::Fail(CK_RV rv) {
  End();
  return rv;
}

// Checks everything first and stores last: a refused Init leaves this object's members as they
// were. The key object itself may already have been touched by its CryptInit, which does no harm
// to the order here because CipherBlocks sets it up again before secret-key ciphering.
CK_RV CipherOperation::Init(CStoreOwner* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                            CK_ATTRIBUTE_TYPE usage) {
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = SessionKeys::Find(slot, key);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  auto* keyObject = dynamic_cast<CKeyObject*>(object);
  if (keyObject == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = keyObject->CryptInit(mechanism);
  if (rv != CKR_OK) return rv;
  // A usage of 0 skips the check of the key's usage attribute.
  if (usage != 0) {
    rv = SessionKeys::CheckUsage(*keyObject, usage);
    if (rv != CKR_OK) return rv;
  }
  // A mechanism no cipher serves is refused here, not at the first call with data.
  const Row* row = FindRow(mechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  // The IV is read at a fixed place on every call: a parameter that does not hold it
  // exactly is refused here rather than read past its end later.
  if (row->ivLength != 0 &&
      (mechanism->pParameter == nullptr || mechanism->ulParameterLen != row->ivOffset + row->ivLength)) {
    // The length must match exactly, not just suffice. For CKM_RC2_CBC with an 8-byte CK_ULONG
    // that is 8 + 8 = 16 bytes; for CKM_AES_CBC it is 0 + 16.
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // The caller's mechanism need only live for this call; later calls work from the copy.
  MechanismCopy copy;
  rv = copy.Assign(mechanism);
  if (rv != CKR_OK) return rv;
  // Stays null for mechanisms other than RC4, which is how CipherBlocks chooses between the stream
  // and the key's cipher. An RC4 mechanism with a key of another class also gets no stream, and
  // the type name check refuses it later.
  std::unique_ptr<CRC4Stream> stream;
  if (mechanism->mechanism == CKM_RC4) {
    if (auto* rc4 = dynamic_cast<CRC4KeyObj*>(keyObject)) {
      stream = rc4->NewStream();
      if (!stream) return CKR_HOST_MEMORY;
    }
  }
  // Nothing below returns an error, so the new operation replaces the old state as a whole.
  slot_ = slot;
  key_ = key;
  mechanism_.Swap(copy);
  pending_.clear();
  stream_ = std::move(stream);
  active_ = true;
  multiPart_ = false;
  return CKR_OK;
}

// The key is looked up by handle on each call instead of keeping a pointer, so a handle that no
// longer resolves gives an error rather than a dangling pointer. The cast turns a failed lookup
// and an object that is no key into the same null.
CK_RV CipherOperation::ResolveKey(CKeyObject** key) const {
  auto* found = dynamic_cast<CKeyObject*>(SessionKeys::Find(slot_, key_));
  if (found == nullptr) return CKR_KEY_HANDLE_INVALID;
  *key = found;
  return CKR_OK;
}

// Callers take lengths modulo the result or divide by it, so a block size of zero must come back
// as an error and never as CKR_OK.
CK_RV CipherOperation::BlockSize(CKeyObject& key, bool encrypt, CK_ULONG* blockSize) const {
  // A key of another kind than the mechanism's has no block size for it.
  const Row* row = FindRow(mechanism_.Type());
  if (row != nullptr && row->keyName != nullptr && key.GetTypeName() != KeyNameFor(*row, encrypt)) {
    return CKR_KEY_HANDLE_INVALID;
  }
  const CK_MECHANISM view = mechanism_.View();
  const CK_RV rv = key.GetBlockSize(&view, blockSize);
  if (rv != CKR_OK) return rv;
  // An asymmetric key without a modulus has no block size.
  return *blockSize == 0 ? CKR_KEY_SIZE_RANGE : CKR_OK;
}

// Common entry checks. The inactive state is tested first and has its own code, which lets callers
// return it unchanged and end the operation for any other failure. A null input is accepted only
// with length 0.
CK_RV CipherOperation::Prepare(bool needLogin, bool contextLogin, const unsigned char* in, CK_ULONG len,
                               CK_ULONG* outLen, CKeyObject** key) {
  if (!active_) return CKR_OPERATION_NOT_INITIALIZED;
  if (outLen == nullptr || (in == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = ResolveKey(key);
  if (rv != CKR_OK) return rv;
  return needLogin ? SessionKeys::CheckLogin(**key, contextLogin) : CKR_OK;
}

// Ciphers len bytes from in to out, which must have room for len bytes. For RSA, len must be a
// multiple of blockSize, since the loop always reads whole blocks. The mechanism is the caller's
// working copy: the cipher gets a writable pointer to the IV inside it, so the stored mechanism
// stays untouched until the caller swaps the copy in.
CK_RV CipherOperation::CipherBlocks(CKeyObject& key, CK_ULONG blockSize, MechanismCopy& mechanism,
                                    const unsigned char* in, unsigned char* out, CK_ULONG len, bool encrypt) {
  const Row* row = FindRow(mechanism.Type());
  if (row == nullptr || row->cipher == Cipher::kSm2) return CKR_MECHANISM_INVALID;
  // This comparison must stay ahead of the static_casts below, which do not check the class
  // themselves.
  if (key.GetTypeName() != KeyNameFor(*row, encrypt)) return CKR_KEY_HANDLE_INVALID;
  // Applies to the padded length when encrypting, as that is what the callers pass.
  if (len > static_cast<CK_ULONG>(INT_MAX)) return CKR_DATA_LEN_RANGE;
  if (row->cipher == Cipher::kRsa) {
    for (CK_ULONG offset = 0; offset < len; offset += blockSize) {
      // Passed in as the room for this block and read back as the size written. Each result must
      // fill its slot exactly, because the next one goes to a fixed offset.
      CK_ULONG produced = blockSize;
      if (encrypt) {
        const bool ok = static_cast<CP11Obj_RSAPubKey&>(key).RsaPublic(in + offset, blockSize, out + offset, &produced);
        if (!ok || produced != blockSize) return CKR_GENERAL_ERROR;
        continue;
      }
      auto& privateKey = static_cast<CP11Obj_RSAPrvKey&>(key);
      // The private key supplies its own failure code, so the caller sees more than a general
      // error.
      if (!privateKey.RsaPrivate(in + offset, blockSize, out + offset, &produced)) return privateKey.FailureCode();
      if (produced != blockSize) return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
  }
  auto* secret = dynamic_cast<CSecretKeyObj*>(&key);
  if (secret == nullptr) return CKR_KEY_HANDLE_INVALID;
  // The key object's schedule is shared by every session: make it this operation's.
  const CK_MECHANISM view = mechanism.View();
  const CK_RV rv = secret->CryptInit(&view);
  if (rv != CKR_OK) return rv;
  // A stream cipher's state belongs to the operation, not to the key.
  if (stream_) return stream_->Crypt(in, out, len);
  return secret->Crypt(mechanism.Type(), encrypt, in, out, len, row->ivLength != 0 ? IvOf(*row, mechanism) : nullptr);
}

// SM2 operations are methods of the RSA key classes, hence the cast. The output size is the
// message plus the fixed overhead: 32 bytes need 32 + 96 = 128. A size query or short buffer keeps
// the operation; once the key has been used, it ends whatever the result.
CK_RV CipherOperation::Sm2EncryptWithKey(CKeyObject& key, const unsigned char* in, CK_ULONG len, unsigned char* out,
                                         CK_ULONG* outLen) {
  auto* publicKey = dynamic_cast<CP11Obj_RSAPubKey*>(&key);
  if (publicKey == nullptr) return Fail(CKR_KEY_HANDLE_INVALID);
  const CK_ULONG needed = len + kSm2Overhead;
  if (out == nullptr) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Gives the key a valid pointer when an empty message comes with a null input.
  static const unsigned char kEmpty = 0;
  const CK_RV rv = publicKey->Sm2Encrypt(in == nullptr ? &kEmpty : in, len, out, outLen);
  End();
  return rv;
}

// Mirrors the encryption, with the same rules for when the operation ends.
CK_RV CipherOperation::Sm2DecryptWithKey(CKeyObject& key, const unsigned char* in, CK_ULONG len, unsigned char* out,
                                         CK_ULONG* outLen) {
  auto* privateKey = dynamic_cast<CP11Obj_RSAPrvKey*>(&key);
  if (privateKey == nullptr) return Fail(CKR_KEY_HANDLE_INVALID);
  // Must come before the subtraction, which is unsigned and would wrap to a huge size for a
  // shorter input. An input of exactly 96 bytes passes and stands for an empty message.
  if (len < kSm2Overhead) return Fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  const CK_ULONG most = len - kSm2Overhead;
  if (out == nullptr) {
    *outLen = most;
    return CKR_OK;
  }
  if (*outLen < most) {
    *outLen = most;
    return CKR_BUFFER_TOO_SMALL;
  }
  const CK_RV rv = privateKey->Sm2Decrypt(in, len, out, outLen);
  End();
  return rv;
}

// Shared start of Encrypt and Decrypt. When answered is true, the return value is final, even if
// it is CKR_OK, and the caller must return it at once; SM2 is handled completely this way. When it
// is false, key, row and blockSize are all set and blockSize is not zero.
CK_RV CipherOperation::StartSingle(bool encrypt, bool contextLogin, const unsigned char* in, CK_ULONG len,
                                   unsigned char* out, CK_ULONG* outLen, CKeyObject** key, const Row** row,
                                   CK_ULONG* blockSize, bool* answered) {
  *answered = true;
  // Input given to an update belongs to the multi-part operation: a single-part call now
  // would drop it. The running operation stays as it is.
  if (active_ && multiPart_) return CKR_OPERATION_ACTIVE;
  CK_RV rv = Prepare(true, contextLogin, in, len, outLen, key);
  if (rv == CKR_OPERATION_NOT_INITIALIZED) return rv;
  // Bad arguments, a vanished key and a failed login check all end the operation.
  if (rv != CKR_OK) return Fail(rv);
  *row = FindRow(mechanism_.Type());
  if (*row == nullptr) return Fail(CKR_MECHANISM_INVALID);
  // SM2 works on the whole message on the card, without blocks.
  if ((*row)->padding == Padding::kSm2) {
    return encrypt ? Sm2EncryptWithKey(**key, in, len, out, outLen) : Sm2DecryptWithKey(**key, in, len, out, outLen);
  }
  rv = BlockSize(**key, encrypt, blockSize);
  if (rv != CKR_OK) return Fail(rv);
  *answered = false;
  return CKR_OK;
}

// Works out the padded size first, answers size queries and short buffers from it, and only then
// pads and ciphers. That order lets those early answers leave the operation ready for a repeated
// call.
CK_RV CipherOperation::Encrypt(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                               CK_ULONG* outLen) {
  CKeyObject* key = nullptr;
  const Row* row = nullptr;
  CK_ULONG blockSize = 0;
  bool answered = false;
  CK_RV rv = StartSingle(true, contextLogin, in, len, out, outLen, &key, &row, &blockSize, &answered);
  if (answered) return rv;

  // The whole (padded) input: PKCS#1 blocks of blockSize - 11 data bytes each, followed
  // by one block with what is left (also when nothing is); a PKCS#7 pad block; or the
  // input as it is, which must then be whole blocks.
  CK_ULONG needed = len;
  CK_ULONG piece = 0;
  if (row->padding == Padding::kPkcs1) {
    // Without this test the subtraction below would wrap or give 0, and the division by piece
    // would fail.
    if (blockSize <= kPkcs1Overhead) return Fail(CKR_KEY_SIZE_RANGE);
    piece = blockSize - kPkcs1Overhead;
    // With 128-byte blocks a piece is 117 bytes: 200 bytes give 200 / 117 + 1 = 2 blocks, so 256.
    // Exactly 117 bytes also give 2, the second one holding no data.
    needed = (len / piece + 1) * blockSize;
  } else if (row->padding == Padding::kPkcs7) {
    // Between 1 and blockSize bytes are added. With 16-byte blocks, 20 bytes become 32, and 16
    // bytes also become 32, since a full pad block follows whole input.
    needed = len + (blockSize - len % blockSize);
  } else if (len % blockSize != 0) {
    *outLen = 0;
    return Fail(CKR_DATA_LEN_RANGE);
  }
  if (out == nullptr) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Only empty input without padding gets here; both paddings produce at least one block.
  if (needed == 0) {
    *outLen = 0;
    End();
    return CKR_OK;
  }
  // Unpadded input is ciphered as it stands; padding goes into a copy of its own.
  SecretBytes work;
  if (row->padding != Padding::kNone) {
    try {
      // Allocation failure becomes a return code here instead of an exception leaving the method.
      work.resize(needed);
    } catch (const std::bad_alloc&) {
      return Fail(CKR_HOST_MEMORY);
    }
  }
  if (row->padding == Padding::kPkcs1) {
    // Two strides run side by side: output advances by blockSize, input by piece. For 200 bytes
    // and a piece of 117, the blocks take 117 and then 83 bytes. The offset never passes len, so
    // the unsigned difference below does not wrap.
    for (CK_ULONG block = 0, offset = 0; block * blockSize < needed; ++block, offset += piece) {
      const CK_ULONG take = len - offset < piece ? len - offset : piece;
      if (Pkcs1PadType2(work.data() + block * blockSize, static_cast<int>(blockSize), in + offset,
                        static_cast<int>(take)) != 1) {
        return Fail(CKR_GENERAL_ERROR);
      }
    }
  } else if (row->padding == Padding::kPkcs7) {
    if (len != 0) std::memcpy(work.data(), in, len);
    CK_ULONG padLength = 0;
    // Points at the start of the last, partly filled block. For 20 bytes and 16-byte blocks that
    // is offset 16 with 4 data bytes, leaving 12 for the pad.
    CSession::PadPkcs7(work.data() + len - len % blockSize, blockSize, len % blockSize, &padLength);
  }
  MechanismCopy copy;
  rv = copy.Assign(mechanism_);
  if (rv != CKR_OK) return Fail(rv);
  // The work buffer is empty only when there is no padding, and then the caller's input is used
  // directly.
  rv = CipherBlocks(*key, blockSize, copy, work.empty() ? in : work.data(), out, needed, true);
  if (rv != CKR_OK) return Fail(rv);
  *outLen = needed;
  End();
  return CKR_OK;
}

CK_RV CipherOperation::EncryptUpdate(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                                     CK_ULONG* outLen) {
  return Update(true, contextLogin, in, len, out, outLen);
}

// Joins the pending bytes with the new input in a local slicer, ciphers the whole blocks and keeps
// the rest. The members change only at the end, so a size query or short buffer leaves the pending
// input as it was, and the caller must pass the same input again.
CK_RV CipherOperation::Update(bool encrypt, bool contextLogin, const unsigned char* in, CK_ULONG len,
                              unsigned char* out, CK_ULONG* outLen) {
  CKeyObject* key = nullptr;
  CK_RV rv = Prepare(true, contextLogin, in, len, outLen, &key);
  if (rv == CKR_OPERATION_NOT_INITIALIZED) return rv;
  if (rv != CKR_OK) return Fail(rv);
  const Row* row = FindRow(mechanism_.Type());
  // A padded RSA mechanism and SM2 work on the whole message only: raw RSA blocks are
  // never produced where PKCS#1 padding was asked for. Raw RSA encrypts block by block.
  const bool allowed = encrypt ? row != nullptr && row->padding != Padding::kPkcs1 && row->padding != Padding::kSm2
                               : IsBlockCipherRow(row);
  if (!allowed) return Fail(CKR_MECHANISM_INVALID);
  CK_ULONG blockSize = 0;
  rv = BlockSize(*key, encrypt, &blockSize);
  if (rv != CKR_OK) return Fail(rv);
  // A PKCS#7 decryption holds the last whole block back for the final call, which unpads it.
  const CK_ULONG reserve = !encrypt && row->padding == Padding::kPkcs7 ? blockSize : 0;
  DataSlicer work;
  // Pending bytes go in first, as they precede the new input in the message.
  if (const unsigned char* kept = pending_.peek(pending_.size(), 0)) rv = work.append(kept, pending_.size());
  if (rv == CKR_OK && len != 0) rv = work.append(in, len);
  if (rv != CKR_OK) return Fail(rv);
  size_t whole = 0;
  const unsigned char* blocks = work.peekBlocks(blockSize, whole, reserve);
  if (out == nullptr) {
    *outLen = whole;
    return CKR_OK;
  }
  if (*outLen < whole) {
    *outLen = whole;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Too little input for a block is no error: it is kept, and the call reports 0 bytes.
  if (whole != 0) {
    MechanismCopy copy;
    rv = copy.Assign(mechanism_);
    if (rv == CKR_OK) rv = CipherBlocks(*key, blockSize, copy, blocks, out, whole, encrypt);
    if (rv != CKR_OK) return Fail(rv);
    // The blocks pointer refers to data held by this slicer, so they may be consumed only after
    // ciphering.
    work.consume(whole);
    // Carries the IV as the cipher left it into the next call, so CBC chaining continues across
    // updates.
    mechanism_.Swap(copy);
  }
  *outLen = whole;
  // The slicer now holds just the unprocessed rest. Pending input is stored only here, together
  // with multiPart_, which is why single-part calls can rely on there being none. A size query
  // returns earlier and does not make the operation multi-part.
  pending_.swap(work);
  multiPart_ = true;
  return CKR_OK;
}

// Shared start of both final calls, with the same answered rule as StartSingle. Unpadded
// mechanisms are finished here; padded ones go on with key and block size set.
CK_RV CipherOperation::StartFinal(bool encrypt, unsigned char* out, CK_ULONG* outLen, CKeyObject** key,
                                  CK_ULONG* blockSize, bool* answered) {
  *answered = true;
  if (outLen == nullptr) return Fail(CKR_ARGUMENTS_BAD);
  const Row* row = FindRow(mechanism_.Type());
  if (!IsBlockCipherRow(row)) return Fail(CKR_MECHANISM_INVALID);
  if (row->padding == Padding::kNone) {
    // Without padding a partial block can never be completed. After 20 bytes with 16-byte blocks,
    // 4 are left over and the operation fails.
    if (pending_.size() != 0) return Fail(encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
    *outLen = 0;
    // A size query must leave the operation active for the real final call.
    if (out != nullptr) End();
    return CKR_OK;
  }
  CK_RV rv = ResolveKey(key);
  if (rv == CKR_OK) rv = BlockSize(**key, encrypt, blockSize);
  if (rv != CKR_OK) return Fail(rv);
  if (out == nullptr) {
    // Decryption: an upper bound.
    *outLen = *blockSize;
    return CKR_OK;
  }
  *answered = false;
  return CKR_OK;
}

// Pads what the updates left over and ciphers it as the last block. The output is always one whole
// block, so its size is known before any work is done, and a short buffer leaves the pending bytes
// in place.
CK_RV CipherOperation::EncryptFinal(unsigned char* out, CK_ULONG* outLen) {
  if (!active_) return CKR_OPERATION_NOT_INITIALIZED;
  CKeyObject* key = nullptr;
  CK_ULONG blockSize = 0;
  bool answered = false;
  CK_RV rv = StartFinal(true, out, outLen, &key, &blockSize, &answered);
  if (answered) return rv;
  if (*outLen < blockSize) {
    *outLen = blockSize;
    return CKR_BUFFER_TOO_SMALL;
  }
  // An update never leaves a whole block pending: the rest and its pad make one block.
  const CK_ULONG kept = pending_.size();
  SecretBytes block(blockSize);
  if (kept != 0) std::memcpy(block.data(), pending_.peek(kept, 0), kept);
  CK_ULONG padLength = 0;
  // With nothing pending, the whole block becomes padding; with 4 bytes kept of 16, 12 are filled.
  CSession::PadPkcs7(block.data(), blockSize, kept, &padLength);
  MechanismCopy copy;
  // The copy starts from the IV left by the last update, which links this block to the ones before
  // it.
  rv = copy.Assign(mechanism_);
  if (rv == CKR_OK) rv = CipherBlocks(*key, blockSize, copy, block.data(), out, blockSize, true);
  if (rv != CKR_OK) return Fail(rv);
  *outLen = blockSize;
  End();
  return CKR_OK;
}

// Deciphers into a private buffer, strips the padding there and copies out only a result that
// fits. The true length of padded data is known only afterwards, so size queries answer with the
// input length as an upper bound.
CK_RV CipherOperation::Decrypt(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                               CK_ULONG* outLen) {
  CKeyObject* key = nullptr;
  const Row* row = nullptr;
  CK_ULONG blockSize = 0;
  bool answered = false;
  CK_RV rv = StartSingle(false, contextLogin, in, len, out, outLen, &key, &row, &blockSize, &answered);
  if (answered) return rv;
  if (len % blockSize != 0) {
    *outLen = 0;
    return Fail(CKR_DATA_LEN_RANGE);
  }
  if (out == nullptr) {
    *outLen = len;
    return CKR_OK;
  }
  // Unpadded results are as long as the input: a short buffer is told before anything is
  // deciphered (an RC4 stream must not move on for a call that produces nothing).
  if (row->padding == Padding::kNone && *outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (len == 0) {
    *outLen = 0;
    End();
    return CKR_OK;
  }
  SecretBytes plain;
  try {
    plain.resize(len);
  } catch (const std::bad_alloc&) {
    return Fail(CKR_HOST_MEMORY);
  }
  MechanismCopy copy;
  rv = copy.Assign(mechanism_);
  if (rv == CKR_OK) rv = CipherBlocks(*key, blockSize, copy, in, plain.data(), len, false);
  if (rv != CKR_OK) return Fail(rv);

  CK_ULONG dataLength = len;
  if (row->padding == Padding::kPkcs1) {
    // Every block is 00 02 PS 00 M; the messages are gathered at the front.
    SecretBytes message(blockSize);
    // From here it counts the gathered message bytes. It never exceeds offset, because a block
    // yields at most blockSize bytes, so writing at the front cannot overwrite blocks still to be
    // read.
    dataLength = 0;
    for (CK_ULONG offset = 0; offset < len; offset += blockSize) {
      // The leading 00 is tested here because the check below is given the block from its second
      // byte on, one byte shorter.
      const int got = plain[offset] != 0 ? -1
                                         : Pkcs1CheckType2(message.data(), static_cast<int>(blockSize),
                                                           plain.data() + offset + 1, static_cast<int>(blockSize - 1),
                                                           static_cast<int>(blockSize));
      if (got < 0) return Fail(CKR_DATA_LEN_RANGE);
      std::memcpy(plain.data() + dataLength, message.data(), static_cast<size_t>(got));
      dataLength += static_cast<CK_ULONG>(got);
    }
  } else if (row->padding == Padding::kPkcs7) {
    if (!CSession::UnpadPkcs7(plain.data(), blockSize, len, &dataLength)) return Fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  }
  // The plaintext is discarded and the operation stays active. As the IV was used from a copy, a
  // repeated call deciphers the same input with the same result.
  if (*outLen < dataLength) {
    *outLen = dataLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (dataLength != 0) std::memcpy(out, plain.data(), dataLength);
  *outLen = dataLength;
  End();
  return CKR_OK;
}

CK_RV CipherOperation::DecryptUpdate(bool contextLogin, const unsigned char* in, CK_ULONG len, unsigned char* out,
                                     CK_ULONG* outLen) {
  return Update(false, contextLogin, in, len, out, outLen);
}

// Deciphers the blocks that the updates held back and removes the padding from them.
CK_RV CipherOperation::DecryptFinal(unsigned char* out, CK_ULONG* outLen) {
  if (!active_) return CKR_OPERATION_NOT_INITIALIZED;
  CKeyObject* key = nullptr;
  CK_ULONG blockSize = 0;
  bool answered = false;
  CK_RV rv = StartFinal(false, out, outLen, &key, &blockSize, &answered);
  if (answered) return rv;
  const CK_ULONG kept = pending_.size();
  // Padded ciphertext has at least one block and no partial one, so empty or uneven pending input
  // ends the operation.
  if (kept == 0 || kept % blockSize != 0) {
    *outLen = 0;
    return Fail(CKR_DATA_LEN_RANGE);
  }
  SecretBytes plain(kept);
  MechanismCopy copy;
  // The stored mechanism and pending input stay unchanged, so the call can be repeated after a
  // short-buffer answer.
  rv = copy.Assign(mechanism_);
  if (rv == CKR_OK) rv = CipherBlocks(*key, blockSize, copy, pending_.peek(kept, 0), plain.data(), kept, false);
  if (rv != CKR_OK) return Fail(rv);
  CK_ULONG dataLength = 0;
  // A 16-byte block that ends in a pad of 5 leaves 11 data bytes; a block that is all padding
  // leaves 0, and nothing is copied.
  if (!CSession::UnpadPkcs7(plain.data(), blockSize, kept, &dataLength)) return Fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  if (*outLen < dataLength) {
    *outLen = dataLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (dataLength != 0) std::memcpy(out, plain.data(), dataLength);
  *outLen = dataLength;
  End();
  return CKR_OK;
}
