/*
 * Plays a token whose answers a test sets beforehand. Transmit records each command and answers it
 * from a first-in, first-out script filled by the Queue methods. The other overrides don't touch
 * that script: each calls its own replaceable function when one is set and otherwise gives a fixed
 * error, except GetButtonState, which falls back to the base class.
 */
#include "support/ScriptedToken.h"

#include <algorithm>
#include <cstring>

namespace talmor::test {

ScriptedToken::ScriptedToken(const std::string& name) : CTokenBase(nullptr, name, true) {}

ScriptedToken::~ScriptedToken() = default;

void ScriptedToken::QueueAnswer(const Bytes& bytes) { script_.push_back({CKR_OK, bytes, 0, false}); }

void ScriptedToken::QueueFailure(CK_RV rv) { script_.push_back({rv, {}, 0, false}); }

// Reports more bytes than were delivered: with a claim of 300, Transmit copies at most the two
// bytes 90 00 but sets the length to 300.
void ScriptedToken::QueueOverlongClaim(unsigned long claimedLength) {
  script_.push_back({CKR_OK, {0x90, 0x00}, claimedLength, true});
}

CK_RV ScriptedToken::Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                              unsigned long* answerLen, unsigned long) {
  // Recorded before the script is looked at, so commands that end in an error are kept too.
  sent.emplace_back(command, command + commandLen);
  if (script_.empty()) return CKR_DEVICE_ERROR;
  const Scripted next = script_.front();
  script_.pop_front();
  // A queued failure is used up like an answer, but leaves the caller's buffer and length as they
  // were.
  if (next.rv != CKR_OK) return next.rv;
  // On entry the length is the buffer's capacity. A 10-byte answer to a 4-byte buffer is cut to 4
  // bytes and still returns CKR_OK.
  const unsigned long n = std::min<unsigned long>(next.bytes.size(), *answerLen);
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (n != 0) std::memcpy(answer, next.bytes.data(), n);
  *answerLen = next.overlong ? next.claimedLength : n;
  return CKR_OK;
}

CK_RV ScriptedToken::GetSerialNumber(unsigned char out[8]) {
  return getSerialNumber ? getSerialNumber(out) : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ScriptedToken::SelectAid(const unsigned char* aid, unsigned long len) {
  return selectAid ? selectAid(aid, len) : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV ScriptedToken::VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                               uint16_t* sw) {
  return verifyPin ? verifyPin(digest, userType, pin, pinLen, sw) : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ScriptedToken::ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen,
                               const unsigned char* newPin, unsigned long newLen, uint16_t* sw) {
  return changePin ? changePin(userType, oldPin, oldLen, newPin, newLen, sw) : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ScriptedToken::GetButtonState(unsigned char* out) {
  return getButtonState ? getButtonState(out) : CTokenBase::GetButtonState(out);
}

CK_RV ScriptedToken::GetFirmwareVersion(unsigned char out[2], const unsigned char* atr, unsigned long atrLen) {
  return getFirmwareVersion ? getFirmwareVersion(out, atr, atrLen) : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ScriptedToken::GetAtr(unsigned char* out, unsigned long* len) {
  return getAtr ? getAtr(out, len) : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ScriptedToken::EraseFileSystem(const unsigned char* auth, unsigned long len) {
  return eraseFileSystem ? eraseFileSystem(auth, len) : CKR_FUNCTION_NOT_SUPPORTED;
}

// Without a function set, file access reports a device error rather than an unsupported function.
CK_RV ScriptedToken::SelectFile(uint16_t fileId) { return selectFile ? selectFile(fileId) : CKR_DEVICE_ERROR; }

CK_RV ScriptedToken::ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) {
  return readBinary ? readBinary(fileId, buffer, offset, len) : CKR_DEVICE_ERROR;
}

}  // namespace talmor::test
