// The card signature of the first family: RSA as the card's private-key operation over a
// PKCS#1 v1.5 type-1 block built here, SM2 over an SM3 hash computed here.

#include <cstring>
#include <memory>

#include "crypto/CDigestObj.h"
#include "crypto/CSM3Obj.h"
#include "crypto/DigestInfo.h"
#include "crypto/Pkcs1.h"
#include "crypto/SecureWipe.h"
#include "crypto/ZeroingAllocator.h"
#include "tokens/ApduCommand.h"
#include "tokens/card/CToken5815Auto.h"

namespace {

// Sign takes the same road for this value and for kSm2Sm3Sign: both end in SignSm2.
constexpr CK_MECHANISM_TYPE kSm2Sign = 0x10002;
constexpr CK_MECHANISM_TYPE kSm2Sm3Sign = 0x10004;
// In bytes. Sm2SignHash refuses a hash of any other length.
constexpr unsigned long kSm3Length = 32;
// The card's RSA keys: 512 to 2048 bits.
constexpr unsigned long kMinModulus = 64;
// Both limits count bytes, as modulusSize does: 64 * 8 = 512 bits and 256 * 8 = 2048 bits.
constexpr unsigned long kMaxModulus = 256;

// The DigestInfo of a hash-and-sign mechanism: the message hashed with the mechanism's
// own hash, or a bare hash completed with its prefix, or a whole DigestInfo as given.
CK_RV FormDigestInfo(const DigestInfoEntry& entry, const unsigned char* data, unsigned long len, bool isMessage,
                     SecretBytes* content) {
  // With SHA-256, for example, a 19-byte prefix and a 32-byte hash make 51 bytes.
  const unsigned long total = entry.prefixLength + entry.hashLength;
  content->assign(entry.prefix, entry.prefix + entry.prefixLength);
  // Growing the buffer keeps the prefix just copied and makes room behind it, where the digest or
  // the caller's hash is written.
  content->resize(total);
  if (isMessage) {
    std::unique_ptr<CDigestObj> digest = CDigestObj::Create(entry.digestMechanism);
    if (digest == nullptr) return CKR_MECHANISM_INVALID;
    digest->Update(data, len);
    digest->Final(content->data() + entry.prefixLength);
    return CKR_OK;
  }
  // For input that is already hashed, the length alone tells the two accepted forms apart.
  if (len == entry.hashLength) {
    std::memcpy(content->data() + entry.prefixLength, data, len);
    return CKR_OK;
  }
  // The prefix must be this mechanism's own, so a DigestInfo naming another hash is refused even
  // when its length fits. The length is compared first, which keeps memcmp within the data.
  if (len == total && std::memcmp(data, entry.prefix, entry.prefixLength) == 0) {
    std::memcpy(content->data(), data, len);
    return CKR_OK;
  }
  return CKR_DATA_LEN_RANGE;
}

}  // namespace

CK_RV CToken5815Auto::Sign(CK_MECHANISM* mechanism, unsigned long keyIndex, unsigned long modulusSize,
                           const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen,
                           bool isMessage) {
  // A null data pointer is accepted only together with a zero length.
  if (mechanism == nullptr || outLen == nullptr || (data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  if (type == kSm2Sign || type == kSm2Sm3Sign) return SignSm2(keyIndex, data, len, out, outLen);
  return SignRsa(type, keyIndex, modulusSize, data, len, out, outLen, isMessage);
}

CK_RV CToken5815Auto::SignRsa(CK_MECHANISM_TYPE mechanism, unsigned long keyIndex, unsigned long modulusSize,
                              const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen,
                              bool isMessage) {
  // Only the success of KeyReference counts here. The value itself goes unused, because RsaDecrypt
  // is given keyIndex.
  uint8_t reference = 0;
  // Positions run from 0 up to, not including, the number the token's header gives.
  if (keyIndex >= GetContainerCount(0) || !KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  // This bound comes before the block is allocated, and it also keeps the later cast of
  // modulusSize to int in range.
  if (modulusSize < kMinModulus || modulusSize > kMaxModulus) return CKR_KEY_SIZE_RANGE;

  SecretBytes block(modulusSize);
  if (mechanism == CKM_RSA_X_509) {
    // The raw private-key operation: the data is the block, right-aligned.
    if (len == 0 || len > modulusSize) return CKR_DATA_LEN_RANGE;
    // With a 128-byte modulus and 20 bytes of data, the copy starts at offset 108 and the bytes
    // before it stay zero, so the number the block stands for is unchanged.
    std::memcpy(block.data() + modulusSize - len, data, len);
  } else {
    SecretBytes content;
    if (mechanism == CKM_RSA_PKCS) {
      // This mechanism adds no prefix and hashes nothing: the caller's bytes go into the padding
      // as they are, whatever isMessage says.
      content.assign(data, data + len);
    } else if (const DigestInfoEntry* entry = FindDigestInfo(mechanism)) {
      const CK_RV rv = FormDigestInfo(*entry, data, len, isMessage, &content);
      if (rv != CKR_OK) return rv;
    } else {
      return CKR_MECHANISM_INVALID;
    }
    // Type-1 padding takes at least 11 bytes: 00 01, eight or more FF, and 00. A 51-byte SHA-256
    // DigestInfo therefore needs 62 bytes and fits a 64-byte modulus, while the 83 bytes of
    // SHA-512 do not and end in CKR_DATA_LEN_RANGE.
    if (Pkcs1PadType1(block.data(), static_cast<int>(modulusSize), content.data(), static_cast<int>(content.size())) !=
        1) {
      return CKR_DATA_LEN_RANGE;
    }
  }
  // Signing is the card's deciphering run over the block under the key's reference.
  return RsaDecrypt(keyIndex, block.data(), modulusSize, out, outLen);
}

// The message is hashed in the module, so only the 32-byte digest travels to the card, whatever
// the message length.
CK_RV CToken5815Auto::SignSm2(unsigned long keyIndex, const unsigned char* data, unsigned long len, unsigned char* out,
                              unsigned long* outLen) {
  unsigned char hash[kSm3Length] = {};
  CSM3Obj sm3;
  sm3.Init();
  sm3.Update(data, len);
  sm3.Final(hash);
  const CK_RV rv = Sm2SignHash(keyIndex, hash, sizeof hash, out, outLen);
  // The result is kept in rv first, so the hash is wiped after a failed signature as well as a
  // good one.
  SecureWipe(hash, sizeof hash);
  return rv;
}

// Three commands build on each other: the first selects the key, the second hands over the hash,
// and the third, which carries no data, asks for the signature. The order must stay, and a failure
// at any step ends the run with *outLen untouched.
CK_RV CToken5815Auto::Sm2SignHash(unsigned long keyIndex, const unsigned char* hash, unsigned long hashLen,
                                  unsigned char* out, unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (hash == nullptr || hashLen != kSm3Length) return CKR_ARGUMENTS_BAD;
  // Two tag-length-value items: tag 80 with one byte, and tag 84 with two, the key's reference
  // followed by kSm2PrivateKey.
  const unsigned char templ[] = {0x80, 0x01, 0x52, 0x84, 0x02, reference, kSm2PrivateKey};
  if (Send(ApduCommand(0x00, 0x22, 0x41, 0xB6, sizeof templ, templ, 0)) != kSwSuccess) return CKR_DEVICE_ERROR;
  if (Send(ApduCommand(0x00, 0x2A, 0x90, 0x81, hashLen, hash, 0)) != kSwSuccess) return CKR_DEVICE_ERROR;
  unsigned char answer[kSignAnswerSize] = {};
  // Goes in as the size of answer and is read afterwards as the length of the signature.
  unsigned long len = sizeof answer;
  if (Send(ApduCommand(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, 0), answer, &len) != kSwSuccess) return CKR_DEVICE_ERROR;
  // The caller's room must be saved before *outLen is overwritten with the signature's length.
  const unsigned long room = *outLen;
  *outLen = len;
  // The length comes from the card's answer, so a call that only asks for it runs all three
  // commands too.
  if (out == nullptr) return CKR_OK;
  // *outLen already holds the needed length here, so the caller can come back with a larger
  // buffer.
  if (room < len) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(out, answer, len);
  return CKR_OK;
}

CK_RV CToken5815Auto::VerifySignature(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                                      unsigned long) {
  // The arguments are not looked at: every call gets the same answer.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
