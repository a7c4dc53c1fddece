// Commands that both token families send alike: SM2 keys written to the card, SM2 on a key
// of the card, the selection of a file by its id, vendor data, and the store's file ids.
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/CTokenBase.h"
#include "tokens/SharedKeyRecords.h"
#include "tokens/StatusWords.h"

namespace {

constexpr uint8_t kSm2PublicKey = 0x1B;
constexpr uint8_t kSm2PrivateKey = 0x13;
constexpr unsigned long kSm2Overhead = 96;  // X, Y and C3
constexpr unsigned long kSm2MaxPlain = 512;
constexpr unsigned long kSm2MaxCipher = 608;
constexpr size_t kSm2AnswerSize = 1024;
constexpr unsigned char kSm2PointPrefix = 0x04;
constexpr unsigned long kSm2PointLength = 65;
constexpr unsigned long kSm2ScalarLength = 32;
// The key usage bytes of the security environment of SM2 encryption and decryption.
constexpr uint8_t kUsageEncrypt = 0x83;
constexpr uint8_t kUsageDecrypt = 0x84;
constexpr size_t kSelectAnswerSize = 100;
constexpr unsigned long kFileSpace = 0x10000;
constexpr unsigned long kSerialSize = 8;
constexpr unsigned long kCustomerCodeSize = 4;  // the whole of the caller's int
static_assert(sizeof(int) == kCustomerCodeSize);

// A null output asks for the length, a short one gets CKR_BUFFER_TOO_SMALL with it: true
// when the call ends there with *rv.
bool EndsWithLength(unsigned char* out, unsigned long* outLen, unsigned long needed, CK_RV* rv) {
  if (out != nullptr && *outLen >= needed) return false;
  *rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  *outLen = needed;
  return true;
}

}  // namespace

uint8_t CTokenBase::Sm2ScalarTag() const { return kSm2ScalarTag; }

CK_RV CTokenBase::WriteSm2PublicKey(unsigned long keyIndex, const unsigned char* point, unsigned long len) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || point == nullptr) return CKR_ARGUMENTS_BAD;
  if (len != kSm2PointLength || point[0] != kSm2PointPrefix) return CKR_ARGUMENTS_BAD;
  const std::vector<unsigned char> record = BuildSm2KeyRecord(kSm2PointTag, point, len);
  return WriteKeyRecord(kSm2PublicKey, reference, record.data(), record.size());
}

CK_RV CTokenBase::WriteSm2PrivateKey(unsigned long keyIndex, const unsigned char* scalar, unsigned long len) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || scalar == nullptr || len != kSm2ScalarLength) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> record = BuildSm2KeyRecord(Sm2ScalarTag(), scalar, len);
  WipeOnExit wipe(record);
  return WriteKeyRecord(kSm2PrivateKey, reference, record.data(), record.size());
}

CK_RV CTokenBase::SetSm2Environment(uint8_t p1, uint8_t keyUsage, uint8_t reference, uint8_t keyKind) {
  const unsigned char environment[] = {0x80, 0x01, 0xC0, keyUsage, 0x02, reference, keyKind};
  const ApduCommand command(0x00, 0x22, p1, 0xB8, sizeof environment, environment, 0);
  const uint16_t sw = SendApdu(command, nullptr, nullptr, nullptr, 0, kSmNone, CommandTimeoutMs());
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenBase::Sm2Encrypt(unsigned long keyIndex, const unsigned char* point, const unsigned char* in,
                             unsigned long inLen, unsigned char* out, unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (point == nullptr || in == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (inLen == 0 || inLen > kSm2MaxPlain) return CKR_DATA_LEN_RANGE;
  const unsigned long needed = inLen + kSm2Overhead;
  CK_RV rv = CKR_OK;
  if (EndsWithLength(out, outLen, needed, &rv)) return rv;
  rv = SetSm2Environment(0x41, kUsageEncrypt, reference, kSm2PublicKey);
  if (rv != CKR_OK) return rv;
  unsigned char answer[kSm2AnswerSize] = {};
  unsigned long len = sizeof answer;
  const uint16_t sw = SendApdu(ApduCommand(0x00, 0x2A, 0x86, 0x80, inLen, in, 0), answer, &len, nullptr, 0, kSmNone,
                               CommandTimeoutMs());
  rv = MapStatusWord(sw, {{kSwWrongData, CKR_ARGUMENTS_BAD}});
  if (rv != CKR_OK) return rv;
  // 04 X Y C3 C2: exactly one point prefix and the overhead more than the plaintext.
  if (len != needed + 1 || answer[0] != kSm2PointPrefix) return CKR_DEVICE_ERROR;
  std::memcpy(out, answer + 1, needed);
  *outLen = needed;
  return CKR_OK;
}

CK_RV CTokenBase::Sm2Decrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen, unsigned char* out,
                             unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (in == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  // A ciphertext carries the point, the check value and at least one byte.
  if (inLen <= kSm2Overhead || inLen > kSm2MaxCipher) return CKR_DATA_LEN_RANGE;
  const unsigned long plainLen = inLen - kSm2Overhead;
  CK_RV rv = CKR_OK;
  if (EndsWithLength(out, outLen, plainLen, &rv)) return rv;
  rv = SetSm2Environment(0x81, kUsageDecrypt, reference, kSm2PrivateKey);
  if (rv != CKR_OK) return rv;
  // The card takes the point with its 04 prefix.
  std::vector<unsigned char> data;
  data.reserve(inLen + 1);
  data.push_back(kSm2PointPrefix);
  data.insert(data.end(), in, in + inLen);
  unsigned char answer[kSm2AnswerSize] = {};
  WipeOnExit wipe(answer, sizeof answer);
  unsigned long len = sizeof answer;
  const uint16_t sw = SendApdu(ApduCommand(0x00, 0x2A, 0x80, 0x86, data.size(), data.data(), 0), answer, &len, nullptr,
                               0, kSmNone, CommandTimeoutMs());
  rv = MapStatusWord(sw, {{kSwWrongData, CKR_ARGUMENTS_BAD}, {kSwSecurityNotSatisfied, CKR_USER_NOT_LOGGED_IN}});
  if (rv != CKR_OK) return rv;
  // The plaintext is as long as the ciphertext says, and so fits the room checked above.
  if (len != plainLen) return CKR_DEVICE_ERROR;
  std::memcpy(out, answer, len);
  *outLen = len;
  return CKR_OK;
}

CK_RV CTokenBase::SelectFileById(uint16_t fileId, unsigned long* size, unsigned long timeoutMs,
                                 std::initializer_list<StatusWordRule> rules) {
  const unsigned char id[2] = {static_cast<unsigned char>(fileId >> 8), static_cast<unsigned char>(fileId)};
  unsigned char answer[kSelectAnswerSize] = {};
  unsigned long len = sizeof answer;
  const uint16_t sw =
      SendApdu(ApduCommand(0x00, 0xA4, 0x00, 0x00, sizeof id, id, 0), answer, &len, nullptr, 0, kSmNone, timeoutMs);
  const CK_RV rv = MapStatusWord(sw, rules);
  if (rv != CKR_OK || size == nullptr) return rv;
  // The size is the last two bytes of the selection's answer.
  if (len < 2) return CKR_DEVICE_ERROR;
  *size = (static_cast<unsigned long>(answer[len - 2]) << 8) | answer[len - 1];
  return CKR_OK;
}

namespace {

// A command whose answer is exactly size bytes, copied to out only when all of it came: 0,
// the rules' code for the status word, or CKR_DEVICE_ERROR for an answer of another length.
CK_RV ReadFixedAnswer(CTokenBase& token, const ApduCommand& command, void* out, unsigned long size,
                      unsigned long timeoutMs, std::initializer_list<StatusWordRule> rules) {
  std::vector<unsigned char> answer(size);
  unsigned long len = size;
  const CK_RV rv = MapStatusWord(token.SendApdu(command, answer.data(), &len, nullptr, 0, kSmNone, timeoutMs), rules);
  if (rv != CKR_OK) return rv;
  if (len != size) return CKR_DEVICE_ERROR;
  std::memcpy(out, answer.data(), size);
  return CKR_OK;
}

}  // namespace

CK_RV CTokenBase::ReadSerialNumber(unsigned char out[8], std::initializer_list<StatusWordRule> rules) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  // A partial serial would name a different token in the store's header.
  const ApduCommand command(0x80, 0xEA, 0x00, 0x00, 0, nullptr, kSerialSize);
  return ReadFixedAnswer(*this, command, out, kSerialSize, CommandTimeoutMs(), rules);
}

CK_RV CTokenBase::ReadCustomerCode(int* out, std::initializer_list<StatusWordRule> rules) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = -1;
  // The four bytes as the card sends them; the slot compares them as read.
  const ApduCommand command(0x80, 0xFC, 0x02, 0x00, 0, nullptr, kCustomerCodeSize);
  return ReadFixedAnswer(*this, command, out, kCustomerCodeSize, CommandTimeoutMs(), rules);
}

bool CTokenBase::FitsFileOffsets(unsigned long offset, unsigned long len) {
  return offset < kFileSpace && len <= kFileSpace - offset;
}

CK_RV CTokenBase::UpdateBinaryInPieces(unsigned long offset, const unsigned char* data, unsigned long len,
                                       unsigned long piece, std::initializer_list<StatusWordRule> rules) {
  if (len == 0) return CKR_OK;
  if (data == nullptr || !FitsFileOffsets(offset, len)) return CKR_ARGUMENTS_BAD;
  for (unsigned long done = 0; done < len; done += piece) {
    const unsigned long size = std::min(piece, len - done);
    const unsigned long at = offset + done;
    const ApduCommand update(0x80, 0xD6, (at >> 8) & 0xFF, at & 0xFF, size, data + done, 0);
    const CK_RV rv = MapStatusWord(SendApdu(update, nullptr, nullptr, nullptr, 0, kSmNone, CommandTimeoutMs()), rules);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CTokenBase::SendVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len,
                                 unsigned long timeoutMs, std::initializer_list<StatusWordRule> rules) {
  // The record's one-byte length field, in a command of at most 255 bytes.
  constexpr unsigned long kMaxVendorData = 252;
  if (tag == nullptr || (data == nullptr && len != 0) || len > kMaxVendorData) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> record = {tag[0], tag[1], static_cast<unsigned char>(len)};
  if (len != 0) record.insert(record.end(), data, data + len);
  return MapStatusWord(SendApdu(ApduCommand(0x80, 0x52, 0x4D, 0x6B, record.size(), record.data(), 0), nullptr, nullptr,
                                nullptr, 0, kSmNone, timeoutMs),
                       rules);
}

uint16_t CTokenBase::StoreFileId(int storeFileKind) {
  switch (storeFileKind) {
    case 0:
      return 0xA001;
    case 1:
      return 0xA002;
    case 2:
      return 0xA003;
    default:
      return 0xFFFF;
  }
}
