// Commands that both token families send alike: SM2 on a key of the card, the selection of
// a file by its id, vendor data, and the store's file ids.
#include <cstring>
#include <vector>

#include "tokens/ApduCommand.h"
#include "tokens/CTokenBase.h"
#include "tokens/StatusWords.h"
#include "tokens/WipeOnExit.h"

namespace {

constexpr uint8_t kSm2PublicKey = 0x1B;
constexpr uint8_t kSm2PrivateKey = 0x13;
constexpr unsigned long kSm2Overhead = 96;  // X, Y and C3
constexpr unsigned long kSm2MaxPlain = 512;
constexpr unsigned long kSm2MaxCipher = 608;
constexpr size_t kSm2AnswerSize = 1024;
constexpr unsigned char kSm2PointPrefix = 0x04;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr size_t kSelectAnswerSize = 100;

// A null output asks for the length, a short one gets CKR_BUFFER_TOO_SMALL with it: true
// when the call ends there with *rv.
bool EndsWithLength(unsigned char* out, unsigned long* outLen, unsigned long needed, CK_RV* rv) {
  if (out != nullptr && *outLen >= needed) return false;
  *rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  *outLen = needed;
  return true;
}

}  // namespace

CK_RV CTokenBase::Sm2EncryptOnCard(uint8_t reference, const unsigned char* point, const unsigned char* in,
                                   unsigned long inLen, unsigned char* out, unsigned long* outLen,
                                   unsigned long timeoutMs) {
  if (point == nullptr || in == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (inLen == 0 || inLen > kSm2MaxPlain) return CKR_DATA_LEN_RANGE;
  const unsigned long needed = inLen + kSm2Overhead;
  CK_RV rv = CKR_OK;
  if (EndsWithLength(out, outLen, needed, &rv)) return rv;
  const unsigned char environment[] = {0x80, 0x01, 0xC0, 0x83, 0x02, reference, kSm2PublicKey};
  if (SendApdu(ApduCommand(0x00, 0x22, 0x41, 0xB8, sizeof environment, environment, 0), nullptr, nullptr, nullptr, 0,
               kSmNone, timeoutMs) != kSwSuccess) {
    return CKR_DEVICE_ERROR;
  }
  unsigned char answer[kSm2AnswerSize] = {};
  unsigned long len = sizeof answer;
  const uint16_t sw =
      SendApdu(ApduCommand(0x00, 0x2A, 0x86, 0x80, inLen, in, 0), answer, &len, nullptr, 0, kSmNone, timeoutMs);
  rv = MapStatusWord(sw, {{kSwWrongData, CKR_ARGUMENTS_BAD}});
  if (rv != CKR_OK) return rv;
  // 04 X Y C3 C2: exactly one point prefix and the overhead more than the plaintext.
  if (len != needed + 1 || answer[0] != kSm2PointPrefix) return CKR_DEVICE_ERROR;
  std::memcpy(out, answer + 1, needed);
  *outLen = needed;
  return CKR_OK;
}

CK_RV CTokenBase::Sm2DecryptOnCard(uint8_t reference, const unsigned char* in, unsigned long inLen, unsigned char* out,
                                   unsigned long* outLen, unsigned long timeoutMs) {
  if (in == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  // A ciphertext carries the point, the check value and at least one byte.
  if (inLen <= kSm2Overhead || inLen > kSm2MaxCipher) return CKR_DATA_LEN_RANGE;
  const unsigned long plainLen = inLen - kSm2Overhead;
  CK_RV rv = CKR_OK;
  if (EndsWithLength(out, outLen, plainLen, &rv)) return rv;
  const unsigned char environment[] = {0x80, 0x01, 0xC0, 0x84, 0x02, reference, kSm2PrivateKey};
  if (SendApdu(ApduCommand(0x00, 0x22, 0x81, 0xB8, sizeof environment, environment, 0), nullptr, nullptr, nullptr, 0,
               kSmNone, timeoutMs) != kSwSuccess) {
    return CKR_DEVICE_ERROR;
  }
  // The card takes the point with its 04 prefix.
  std::vector<unsigned char> data;
  data.reserve(inLen + 1);
  data.push_back(kSm2PointPrefix);
  data.insert(data.end(), in, in + inLen);
  unsigned char answer[kSm2AnswerSize] = {};
  WipeOnExit wipe(answer, sizeof answer);
  unsigned long len = sizeof answer;
  const uint16_t sw = SendApdu(ApduCommand(0x00, 0x2A, 0x80, 0x86, data.size(), data.data(), 0), answer, &len, nullptr,
                               0, kSmNone, timeoutMs);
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
