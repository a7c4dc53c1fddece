// The bank token's PINs. A PIN never travels in clear: each PIN command carries a 128-byte
// block, 00 01 FF .. FF 00 and the PIN payload mixed with a fresh challenge of the token,
// encrypted with the token's own RSA key (read from the token once and kept). A command the
// token answers 9001 waits for its button. The token has no SO PIN.

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/FormatTokenParams.h"
#include "crypto/RawRsaPublicKey.h"
#include "crypto/SecureWipe.h"
#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/SharedKeyRecords.h"
#include "tokens/StatusWords.h"
#include "tokens/UserPromptBridge.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

constexpr uint8_t kPinReferences[2] = {0x11, 0x12};  // user, SO
constexpr uint8_t kPinInfoTag = 0x0B;
constexpr uint16_t kPinFile = 0x2001;
constexpr size_t kPinBlockSize = 128;
// The application's name as the module's table of names holds it: 16 bytes.
constexpr unsigned char kApplicationName[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A',  'R',
                                                'K', '-', 'Q', 'M', 'P', 'K', 0x00, 0x00};
// The longest PIN text the formatting block's pointer is read for.
constexpr size_t kMaxPinText = CTokenh5kPlov::kMaxPinPayload;

// The outcome of a user-PIN command by its status word, with the PIN bits it stands for.
// As for the first family, except that no tries left is a wrong PIN on verification too,
// and 6400 (the PIN has expired) ends a verification with CKR_PIN_EXPIRED; a lost answer is
// CKR_DEVICE_ERROR.
CK_RV MapUserPinStatus(uint16_t sw, bool verify, CK_FLAGS* flags) {
  if (sw == CTokenh5kPlov::kSwVendorRefused) return CKR_VENDOR_6F87;
  // No answer is no verdict on the PIN.
  if (sw == kSwTransportFailure) return CKR_DEVICE_ERROR;
  if (sw == CTokenh5kPlov::kSwPinExpired) return verify ? CKR_PIN_EXPIRED : CKR_PIN_INCORRECT;
  return MapPinStatusWord(sw, PinRole::kUser, PinCommand::kChange, flags);
}

}  // namespace

// --- The token's key and the PIN block --------------------------------------------------------------

CK_RV CTokenh5kPlov::ReadDevicePublicKey() {
  std::vector<unsigned char> answer(kKeyAnswerRoom);
  unsigned long len = answer.size();
  const uint16_t sw = Send(ApduCommand(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0), answer.data(), &len);
  if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (sw != kSwSuccess || len == 0) return CKR_DEVICE_ERROR;
  answer.resize(len);
  devicePublicKey_ = std::move(answer);
  return CKR_OK;
}

CK_RV CTokenh5kPlov::EnsureDevicePublicKey() { return devicePublicKey_.empty() ? ReadDevicePublicKey() : CKR_OK; }

bool CTokenh5kPlov::LoadDevicePublicKey(RawRsaPublicKey* key) const {
  if (key == nullptr || devicePublicKey_.empty()) return false;
  RsaPublicAnswer parts;
  if (!ParseRsaPublicAnswer(devicePublicKey_.data(), devicePublicKey_.size(), &parts)) return false;
  std::vector<unsigned char> modulus(parts.modulusLen);
  std::vector<unsigned char> exponent(parts.exponentLen);
  CopyReversed(modulus.data(), parts.modulus, parts.modulusLen);
  CopyReversed(exponent.data(), parts.exponent, parts.exponentLen);
  // The block is 128 bytes: only a key of 1024 bits seals it.
  return key->Load(modulus.data(), modulus.size(), exponent.data(), exponent.size()) && key->Size() == kPinBlockSize;
}

CK_RV CTokenh5kPlov::EncryptPinBlock(const std::vector<unsigned char>& payload, std::vector<unsigned char>* out) {
  if (out == nullptr || payload.size() > kMaxPinPayload) return CKR_ARGUMENTS_BAD;
  RawRsaPublicKey key;
  if (!LoadDevicePublicKey(&key)) return CKR_ARGUMENTS_BAD;
  unsigned char challenge[kChallengeSize] = {};
  unsigned long len = sizeof challenge;
  const uint16_t sw = Send(ApduCommand(0x00, 0x84, 0x00, 0x00, 0, nullptr, kChallengeSize), challenge, &len);
  if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (sw != kSwSuccess || len == 0) return CKR_DEVICE_ERROR;

  // 00 01 FF .. FF 00, then the payload mixed with the challenge (from its start again
  // every challenge length).
  unsigned char block[kPinBlockSize];
  WipeOnExit wipe(block, sizeof block);
  block[0] = 0x00;
  block[1] = 0x01;
  const size_t start = kPinBlockSize - payload.size();
  std::memset(block + 2, 0xFF, start - 3);
  block[start - 1] = 0x00;
  for (size_t i = 0; i < payload.size(); ++i) block[start + i] = payload[i] ^ challenge[i % len];
  out->assign(kPinBlockSize, 0);
  if (!key.Apply(block, out->data())) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

uint16_t CTokenh5kPlov::SendPinBlock(uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<unsigned char>& payload,
                                     CK_RV* rv) {
  std::vector<unsigned char> sealed;
  *rv = EncryptPinBlock(payload, &sealed);
  if (*rv != CKR_OK) return kSwTransportFailure;
  return Send(ApduCommand(0x84, ins, p1, p2, sealed.size(), sealed.data(), 0));
}

uint16_t CTokenh5kPlov::WaitForButton(const char* message, uint16_t sw, CK_RV* rv) {
  *rv = CKR_OK;
  if (sw != kSwWaitsForButton) return sw;
  uint16_t finalSw = sw;
  *rv = promptBridge_->PressConfirm(message, UserPromptBridge::kLanguage, &finalSw);
  return finalSw;
}

// --- User PIN ---------------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::VerifyPin(bool, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen, uint16_t* sw) {
  const CK_RV rv = EnsureDevicePublicKey();
  if (rv != CKR_OK) return rv;
  if (userType != CKU_USER) return CKR_FUNCTION_NOT_SUPPORTED;
  return VerifyUserPin(pin, pinLen, sw);
}

CK_RV CTokenh5kPlov::ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen,
                               const unsigned char* newPin, unsigned long newLen, uint16_t* sw) {
  const CK_RV rv = EnsureDevicePublicKey();
  if (rv != CKR_OK) return rv;
  if (userType != CKU_USER) return CKR_FUNCTION_NOT_SUPPORTED;
  return ChangeUserPin(oldPin, oldLen, newPin, newLen, sw);
}

CK_RV CTokenh5kPlov::InitPin(const std::vector<unsigned char>*, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenh5kPlov::VerifyUserPin(const unsigned char* pin, unsigned long len, uint16_t* sw) {
  // Without a PIN there is nothing to verify, and sending anything would burn a try.
  if (pin == nullptr || len == 0) return CKR_ARGUMENTS_BAD;
  if (len > kMaxPinPayload) return CKR_PIN_LEN_RANGE;
  std::vector<unsigned char> payload(pin, pin + len);
  WipeOnExit wipe(payload);
  CK_RV rv = CKR_OK;
  uint16_t status = SendPinBlock(0x20, 0x0B, kPinReferences[0], payload, &rv);
  if (rv != CKR_OK) return rv;
  return FinishUserPinCommand(status, true, pin, len, sw);
}

CK_RV CTokenh5kPlov::ChangeUserPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                                   unsigned long newLen, uint16_t* sw) {
  if (oldPin == nullptr || newPin == nullptr || oldLen == 0 || newLen == 0) return CKR_ARGUMENTS_BAD;
  // Both PINs and their two length bytes fit the block, each length in its byte.
  if (oldLen + newLen + 2 > kMaxPinPayload) return CKR_PIN_LEN_RANGE;
  std::vector<unsigned char> payload;
  payload.reserve(oldLen + newLen + 2);
  WipeOnExit wipe(payload);
  payload.push_back(static_cast<unsigned char>(oldLen));
  payload.insert(payload.end(), oldPin, oldPin + oldLen);
  payload.push_back(static_cast<unsigned char>(newLen));
  payload.insert(payload.end(), newPin, newPin + newLen);
  CK_RV rv = CKR_OK;
  const uint16_t status = SendPinBlock(0x24, 0x0B, kPinReferences[0], payload, &rv);
  if (rv != CKR_OK) return rv;
  return FinishUserPinCommand(status, false, nullptr, 0, sw);
}

CK_RV CTokenh5kPlov::FinishUserPinCommand(uint16_t status, bool verify, const unsigned char* pin, unsigned long len,
                                          uint16_t* sw) {
  if (sw != nullptr) *sw = status;
  if (status == kSwVendorRefused) return CKR_VENDOR_6F87;
  CK_RV rv = CKR_OK;
  status = WaitForButton("change user pin", status, &rv);
  if (sw != nullptr) *sw = status;
  // A wait that ended without the token's verdict on the PIN (cancelled or refused on the
  // token, a failed button read, the window's countdown) is the command's answer; a PIN
  // error maps by its status word below.
  if (rv == CKR_OK || rv == CKR_PIN_INCORRECT) rv = MapUserPinStatus(status, verify, &tokenInfo_.flags);
  if (rv == CKR_OK && pin != nullptr) StorePinCache(pin, len);
  // An answer lost on the way may hide a try the token counted or a PIN it changed: the
  // PIN flags come from the token's own count again.
  return RereadPinStateAfter(rv);
}

void CTokenh5kPlov::StorePinCache(const unsigned char* pin, unsigned long len) {
  // The cache keeps the PIN's digest, never the PIN, and never more than its 16 bytes.
  const std::vector<unsigned char> digest = DigestPin(pin, len);
  SecureWipe(pinCache_, sizeof pinCache_);
  std::memcpy(pinCache_, digest.data(), std::min(digest.size(), sizeof pinCache_));
}

CK_RV CTokenh5kPlov::SetUserPin(FormatTokenParams* params, int) {
  if (params == nullptr) return CKR_ARGUMENTS_BAD;
  const char* pin = params->Pointer(FormatTokenParams::kUserPinPointer);
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t len = strnlen(pin, kMaxPinText + 1);
  // The name, the reference and the length byte leave the rest of the block to the PIN.
  if (len == 0 || len + sizeof kApplicationName + 2 > kMaxPinPayload) return CKR_PIN_LEN_RANGE;
  std::vector<unsigned char> payload(kApplicationName, kApplicationName + sizeof kApplicationName);
  payload.reserve(payload.size() + 2 + len);
  WipeOnExit wipe(payload);
  payload.push_back(kPinReferences[0]);
  payload.push_back(static_cast<unsigned char>(len));
  payload.insert(payload.end(), pin, pin + len);

  CK_RV rv = EnsureDevicePublicKey();
  if (rv != CKR_OK) return rv;
  uint16_t status = SendPinBlock(0x3E, 0x00, 0x00, payload, &rv);
  if (rv != CKR_OK) return rv;
  if (status == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (status == kSwCancelledOnDevice) return CKR_CANCEL;
  status = WaitForButton("set user pin", status, &rv);
  if (rv != CKR_OK) {
    // A cancelled wait leaves the token elsewhere: its application is selected again.
    if (rv == CKR_CANCEL) SelectAid(kApplicationName, sizeof kApplicationName);
    return rv;
  }
  return status == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// --- PIN information --------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::ReadPinInfo(int pinIndex, unsigned char* out) {
  if (out == nullptr || (pinIndex != 0 && pinIndex != 1)) return CKR_ARGUMENTS_BAD;
  const unsigned char data[2] = {kPinReferences[pinIndex], kPinInfoTag};
  unsigned char info = 0;
  unsigned long len = 1;
  const uint16_t sw = Send(ApduCommand(0x80, 0xFC, 0x04, 0x00, sizeof data, data, 1), &info, &len);
  if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (sw != kSwSuccess || len != 1) return CKR_DEVICE_ERROR;
  *out = info;
  return CKR_OK;
}

CK_RV CTokenh5kPlov::GetPinStatus(PinStatusRecord* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char user = 0;
  const CK_RV rv = ReadPinInfo(0, &user);
  if (rv != CKR_OK) return rv;
  // There is no SO PIN to ask about: it counts as one without tries, so as locked.
  record->soMaxTries = 0;
  record->soTriesLeft = 0;
  record->userMaxTries = user >> 4;
  record->userTriesLeft = user & 0x0F;
  UpdatePinBitsFromTries(&tokenInfo_.flags, user & 0x0F, user >> 4, PinRole::kUser);
  UpdatePinBitsFromTries(&tokenInfo_.flags, 0, 0, PinRole::kSo);
  const uint64_t flags = tokenInfo_.flags;
  std::memcpy(reinterpret_cast<unsigned char*>(record) + offsetof(PinStatusRecord, flags), &flags, sizeof flags);
  return CKR_OK;
}

CK_RV CTokenh5kPlov::GetPinRetryCount(CK_ULONG userType, unsigned long* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = SelectFile(kPinFile);
  if (rv != CKR_OK) return rv;
  const unsigned char data[2] = {kPinReferences[userType == CKU_SO ? 1 : 0], kPinInfoTag};
  unsigned char answer[3] = {};
  unsigned long len = sizeof answer;
  const uint16_t sw = Send(ApduCommand(0x80, 0xFC, 0x04, 0x00, sizeof data, data, 0), answer, &len);
  if (sw != kSwSuccess || len == 0) return CKR_GENERAL_ERROR;
  *count = answer[0] & 0x0F;
  return CKR_OK;
}
