// The bank token's keys and information: RSA and SM2 key pairs made on the token, SM2 keys
// written to it, SM2 encryption, decryption and verification on the token, the serial
// number, customer code and model, the raw command and the operations this token refuses.
// Key position i (0 to 7) is the token's key reference i + 2.
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/SharedKeyRecords.h"
#include "tokens/StatusWords.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

constexpr uint8_t kKeyReferences[CTokenh5kPlov::kKeyPositions] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
// The kind byte that names a key to the token.
constexpr uint8_t kRsaKey = 0x23;
constexpr uint8_t kRsaPublicKey = 0x2B;
constexpr unsigned long kRsa2048Bytes = 256;
// Modulus bytes that ride in the security environment of a public-key write.
constexpr unsigned long kModulusHead = 64;
constexpr uint8_t kSm2PublicKey = 0x1B;
// The key-record tag of the SM2 private scalar (the point's is the first family's).
constexpr uint8_t kBankSm2ScalarTag = 0x44;
constexpr unsigned long kGenerateTimeoutMs = 120000;
constexpr unsigned long kSm2PointSize = 65;
constexpr unsigned char kSm2PointAnswer[5] = {0x51, 0x82, 0x00, 0x41, 0x04};
constexpr CK_ULONG kSm2KeyKind = 0x10009;
const char kModelName[] = "Harbinger5810";

}  // namespace

bool CTokenh5kPlov::KeyReference(unsigned long keyIndex, uint8_t* reference) const {
  if (keyIndex >= kKeyPositions) return false;
  *reference = kKeyReferences[keyIndex];
  return true;
}

CK_RV CTokenh5kPlov::SetSecurityEnvironment(uint8_t p1, const std::vector<unsigned char>& templ, bool vendorCode) {
  const uint16_t sw = Send(ApduCommand(0x00, 0x22, p1, 0xB8, templ.size(), templ.data(), 0));
  if (vendorCode && sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  return MapStatusWord(sw);
}

// --- Key pairs ---------------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::GenerateKeyPair(const unsigned char size[2], unsigned char* out, unsigned long* outLen) {
  unsigned char answer[kKeyAnswerRoom] = {};
  unsigned long len = sizeof answer;
  if (Send(ApduCommand(0x00, 0x46, 0x00, 0x00, 2, size, 0), answer, &len, kGenerateTimeoutMs) != kSwSuccess) {
    return CKR_DEVICE_ERROR;
  }
  if (outLen == nullptr) return CKR_OK;
  return CopyOut(answer, len, out, outLen);
}

CK_RV CTokenh5kPlov::GenerateRsaKeyPair(unsigned long keyIndex, uint8_t, unsigned long modulusBits,
                                        const unsigned char*, unsigned long, unsigned char* out,
                                        unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  // The token's range; the size travels in two bytes.
  if (modulusBits < 1024 || modulusBits > 2048) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = SetSecurityEnvironment(0x01, {0x84, 0x02, reference, kRsaKey}, true);
  if (rv != CKR_OK) return rv;
  const unsigned char size[2] = {static_cast<unsigned char>(modulusBits >> 8), static_cast<unsigned char>(modulusBits)};
  return GenerateKeyPair(size, out, outLen);
}

CK_RV CTokenh5kPlov::GenerateSm2KeyPair(unsigned long keyIndex, uint8_t, unsigned long, unsigned char* out,
                                        unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = SetSecurityEnvironment(0x01, {0x83, 0x02, reference, kSm2PublicKey}, false);
  if (rv != CKR_OK) return rv;
  const unsigned char size[2] = {0x01, 0x00};
  return GenerateKeyPair(size, out, outLen);
}

CK_RV CTokenh5kPlov::WriteRsaPublicKey(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                                       unsigned long) {
  // RSA keys are made on this token only.
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenh5kPlov::ImportRsaPrivateKey(unsigned long, const unsigned char*, unsigned long, unsigned long,
                                         const unsigned char*, const unsigned char*, const unsigned char*,
                                         const unsigned char*, const unsigned char*, const unsigned char*,
                                         const unsigned char*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenh5kPlov::WriteRsaPublicKey2048(unsigned long keyIndex, const unsigned char* modulus,
                                           unsigned long modulusLen, const unsigned char* exponent,
                                           unsigned long exponentLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (modulus == nullptr || modulusLen != kRsa2048Bytes) return CKR_ARGUMENTS_BAD;
  if (exponent == nullptr || exponentLen == 0 || exponentLen > 4) return CKR_ARGUMENTS_BAD;
  unsigned char reversed[kRsa2048Bytes];
  CopyReversed(reversed, modulus, modulusLen);
  std::vector<unsigned char> head = {0x83, 0x02, reference, kRsaPublicKey, 0x89, kModulusHead};
  head.insert(head.end(), reversed, reversed + kModulusHead);
  CK_RV rv = SetSecurityEnvironment(0x01, head, true);
  if (rv != CKR_OK) return rv == CKR_VENDOR_6F87 ? rv : CKR_DEVICE_ERROR;
  if (Send(ApduCommand(0x00, 0x46, 0x0B, 0x00, kRsa2048Bytes - kModulusHead, reversed + kModulusHead, 0)) !=
      kSwSuccess) {
    return CKR_DEVICE_ERROR;
  }
  rv = SetSecurityEnvironment(0x01, {0x83, 0x02, reference, kRsaPublicKey}, false);
  if (rv != CKR_OK) return CKR_DEVICE_ERROR;
  // Right-aligned in four bytes and reversed, the first exponentLen bytes are the exponent
  // least significant byte first.
  unsigned char aligned[4] = {};
  std::memcpy(aligned + 4 - exponentLen, exponent, exponentLen);
  unsigned char lsbFirst[4];
  CopyReversed(lsbFirst, aligned, sizeof aligned);
  return Send(ApduCommand(0x00, 0x46, 0x0D, 0x00, exponentLen, lsbFirst, 0)) == kSwSuccess ? CKR_OK
                                                                                            : CKR_DEVICE_ERROR;
}

CK_RV CTokenh5kPlov::ImportRsaCrtKey(unsigned long keyIndex, unsigned long keyBits, const unsigned char* const parts[5],
                                     const unsigned long lengths[5]) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || parts == nullptr || lengths == nullptr) return CKR_ARGUMENTS_BAD;
  if (keyBits / 16 != kCrtPartBytes) return CKR_ARGUMENTS_BAD;
  // Every part is checked before the first goes: a refused part must not leave a half key.
  for (int i = 0; i < 5; ++i) {
    if (parts[i] == nullptr || lengths[i] != kCrtPartBytes) return CKR_ARGUMENTS_BAD;
  }
  for (uint8_t part = 1; part <= 5; ++part) {
    const CK_RV rv = WriteRsaCrtPart(reference, part, parts[part - 1], lengths[part - 1]);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CTokenh5kPlov::WriteRsaCrtPart(uint8_t reference, uint8_t part, const unsigned char* value, unsigned long len) {
  if (value == nullptr || len != kCrtPartBytes || part < 1 || part > 5) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = SetSecurityEnvironment(0x01, {0x84, 0x02, reference, kRsaKey}, true);
  if (rv != CKR_OK) return rv == CKR_VENDOR_6F87 ? rv : CKR_DEVICE_ERROR;
  unsigned char reversed[kCrtPartBytes];
  WipeOnExit wipe(reversed, sizeof reversed);
  CopyReversed(reversed, value, len);
  ApduCommand load(0x00, 0x46, part, 0x00, len, reversed, 0);
  WipeOnExit wipeCommand(load.data);
  return Send(load) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

uint8_t CTokenh5kPlov::CountKeyPairs() {
  if (keyPairCount_ != 0) return keyPairCount_;
  // The probe names its keys from the table 01 .. 09 (entry i is reference i + 1).
  for (uint8_t index = 9; index-- > 0;) {
    unsigned char answer[kKeyAnswerRoom];
    unsigned long len = sizeof answer;
    const uint16_t sw = Send(ApduCommand(0x80, 0xE6, 0x2A, index + 1, 0, nullptr, 0), answer, &len);
    if (sw == kSwVendorRefused) return 0x87;
    if (sw == kSwSuccess) {
      keyPairCount_ = static_cast<uint8_t>(index + 1);
      break;
    }
  }
  return keyPairCount_;
}

// --- SM2 ---------------------------------------------------------------------------------------------

uint8_t CTokenh5kPlov::Sm2ScalarTag() const { return kBankSm2ScalarTag; }

CK_RV CTokenh5kPlov::WriteKeyComponent(uint8_t reference, uint8_t p1, const unsigned char* data, unsigned long len) {
  const uint16_t sw = Send(ApduCommand(0x80, 0x3C, p1, reference, len, data, 0));
  return MapStatusWord(sw, {{kSwVendorRefused, CKR_VENDOR_6F87}});
}

CK_RV CTokenh5kPlov::ReadSm2PublicKey(unsigned long keyIndex, unsigned char* point, unsigned long* pointLen,
                                      unsigned char*, unsigned long* secondLen) {
  uint8_t reference = 0;
  // An index equal to the count of positions passes, as the store asks for it.
  if (!KeyReference(keyIndex, &reference) || keyIndex > GetContainerCount(kSm2KeyKind)) return CKR_ARGUMENTS_BAD;
  unsigned char answer[kKeyAnswerRoom] = {};
  unsigned long len = sizeof answer;
  if (Send(ApduCommand(0x80, 0xE6, kSm2PublicKey, reference, 0, nullptr, 0), answer, &len) != kSwSuccess) {
    return CKR_DEVICE_ERROR;
  }
  if (pointLen == nullptr) return CKR_OK;
  // 51 82 00 41, then the point 04 X Y and nothing more.
  if (len != sizeof kSm2PointAnswer - 1 + kSm2PointSize ||
      std::memcmp(answer, kSm2PointAnswer, sizeof kSm2PointAnswer) != 0) {
    return CKR_DEVICE_ERROR;
  }
  if (secondLen != nullptr) *secondLen = 0;
  return CopyOut(answer + sizeof kSm2PointAnswer - 1, kSm2PointSize, point, pointLen);
}

CK_RV CTokenh5kPlov::VerifySignature(unsigned long keyIndex, const unsigned char* data, unsigned long len,
                                     const unsigned char* signature, unsigned long signatureLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || keyIndex > GetContainerCount(kSm2KeyKind)) return CKR_ARGUMENTS_BAD;
  // The signature's length travels in one byte of a short command.
  if (data == nullptr || signature == nullptr || len == 0 || signatureLen == 0 || signatureLen > 253) {
    return CKR_ARGUMENTS_BAD;
  }
  if (SetSecurityEnvironment(0x81, {0x80, 0x01, 0x52, 0x83, 0x02, reference, kSm2PublicKey}, false) != CKR_OK) {
    return CKR_DEVICE_ERROR;
  }
  if (Send(ApduCommand(0x00, 0x2A, 0x90, 0x81, len, data, 0)) != kSwSuccess) return CKR_DEVICE_ERROR;
  std::vector<unsigned char> record = {0x9E, static_cast<unsigned char>(signatureLen)};
  record.insert(record.end(), signature, signature + signatureLen);
  return Send(ApduCommand(0x00, 0x2A, 0x00, 0xA8, record.size(), record.data(), 0)) == kSwSuccess ? CKR_OK
                                                                                                  : CKR_DEVICE_ERROR;
}

// --- Information -------------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::GetSerialNumber(unsigned char out[8]) {
  return ReadSerialNumber(out, {{kSwVendorRefused, CKR_VENDOR_6F87}});
}

CK_RV CTokenh5kPlov::GetCustomerCode(int* out) {
  return ReadCustomerCode(out, {{kSwVendorRefused, CKR_VENDOR_6F87}, {kSwSerialiseRefused, CKR_ARGUMENTS_BAD}});
}

CK_RV CTokenh5kPlov::GetModelName(char* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  std::memcpy(out, kModelName, sizeof kModelName - 1);
  return CKR_OK;
}

CK_RV CTokenh5kPlov::GetFirmwareVersion(unsigned char*, const unsigned char*, unsigned long) { return CKR_OK; }

CK_RV CTokenh5kPlov::SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                 unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                                 unsigned long keyLen) {
  // A command whose encoded form is longer than the token takes is refused by the encoder
  // (the driver's command room), before anything is sent.
  return SendRawCommand(command, commandLen, answer, answerLen, smKind, key, keyLen, kCommandTimeoutMs,
                        {{kSwVendorRefused, CKR_VENDOR_6F87}});
}

CK_RV CTokenh5kPlov::PutVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len) {
  return SendVendorData(tag, data, len, kCommandTimeoutMs, {{kSwVendorRefused, CKR_VENDOR_6F87}});
}
