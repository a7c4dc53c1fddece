#include "tokens/bank/CTokenh5kPlov.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/SecureWipe.h"
#include "crypto/WipeOnExit.h"
#include "platform/UsbWatcher.h"
#include "tokens/ApduCommand.h"
#include "tokens/ApduSerializer.h"
#include "tokens/StatusWords.h"
#include "tokens/UserPromptBridge.h"

namespace {

using MechanismRow = CTokenBase::MechanismRow;
constexpr CK_FLAGS kRsaAll = CTokenBase::kRsaAllFlags;
constexpr CK_FLAGS kRsaSign = CTokenBase::kRsaSignFlags;

// The bank token's own mechanism rows, beside the host's digests and ciphers. Only the RSA
// rows run on the token (CKF_HW); it lists no SM2 row. AES runs on the host as the other
// software ciphers do, and like them claims no key wrapping.
constexpr MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, kRsaAll},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_RSA_X_509, 1024, 2048, kRsaAll},
    {CKM_AES_ECB, 16, 16, CTokenBase::kCipherFlags},
    {CKM_AES_CBC, 16, 16, CTokenBase::kCipherFlags},
    {CKM_AES_KEY_GEN, 128, 128, CKF_GENERATE},
};

constexpr unsigned char kAtrCommand[] = {0x80, 0xFC, 0x03, 0x00, 0x11};
constexpr unsigned char kAbortCommand[] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t kAtrRoom = 32;
constexpr size_t kButtonStateSize = 3;

// The bank token's exchanges start over on the device found again this many times at most
// after a transfer timed out or was aborted.
constexpr int kMaxRestarts = 3;

MassStorageTunnel::Options TunnelOptions() {
  MassStorageTunnel::Options options;
  options.productId = kUsbProductBankToken;
  options.maxRestarts = kMaxRestarts;
  return options;
}

}  // namespace

CTokenh5kPlov::CTokenh5kPlov(TokenSlot* slot, const std::string& name, bool firstProcess)
    : CTokenBase(slot, name, firstProcess), tunnel_(*this, TunnelOptions()) {
  AddMechanisms(kMechanisms);
  AddMechanisms(kHostMechanisms);
  promptBridge_ = std::make_unique<UserPromptBridge>(slot, this);
}

CTokenh5kPlov::~CTokenh5kPlov() {
  CTokenh5kPlov::CloseDevice();
  promptBridge_.reset();
  SecureWipe(sessionKey_, sizeof sessionKey_);
}

uint16_t CTokenh5kPlov::Send(const ApduCommand& command, unsigned char* answer, unsigned long* answerLen,
                             unsigned long timeoutMs) {
  return SendApdu(command, answer, answerLen, nullptr, 0, kSmNone, timeoutMs);
}

// --- Opening and closing --------------------------------------------------------------------------

CK_RV CTokenh5kPlov::OpenDevice() {
  if (tunnel_.IsOpen()) return CKR_OK;
  // Without a device the key exchange below fails, and the device is closed again.
  OpenUsbDevice();
  if (OpenSecureChannel() != CKR_OK) {
    CloseDevice();
    return CKR_DEVICE_ERROR;
  }
  rekeyDue_ = false;
  return CKR_OK;
}

CK_RV CTokenh5kPlov::OpenUsbDevice() {
  if (OpenTransactionMutex() != CKR_OK) return CKR_DEVICE_ERROR;
  return tunnel_.Open();
}

CK_RV CTokenh5kPlov::ReEnumerateDevice() { return tunnel_.ReEnumerate(); }

CK_RV CTokenh5kPlov::CloseDevice() {
  // A driver closed inside its own transaction must not leave the semaphore held for the
  // other processes until this one exits.
  while (mutex_.IsHeldByCaller()) {
    if (mutex_.Unlock() != kIpcOk) break;
  }
  tunnel_.Close();
  deviceHandle_ = kNoDevice;
  return CKR_OK;
}

CK_RV CTokenh5kPlov::InitAfterOpen() {
  const CK_RV rv = ListCardEngines([this] { return ProbeSsf33(); }, [this] { return ProbeScb2(); });
  if (rv != CKR_OK) return rv;
  // The token has no version to read: nothing is written.
  return GetFirmwareVersion(nullptr, nullptr, 0);
}

// --- Device commands -------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::GetAtr(unsigned char* out, unsigned long* len) {
  unsigned char answer[kAtrRoom] = {};
  unsigned long got = sizeof answer;
  const CK_RV rv = Transmit(kAtrCommand, sizeof kAtrCommand, answer, &got, kAtrTimeoutMs);
  if (len == nullptr) return CKR_ARGUMENTS_BAD;
  if (rv != CKR_OK) return rv;
  return CopyOut(answer, got, out, len);
}

CK_RV CTokenh5kPlov::GenerateRandom(unsigned char* out, unsigned long len) {
  if (len == 0) return CKR_OK;
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  // Gathered apart and handed over only whole: a failed draw leaves the caller's buffer as it was.
  std::vector<unsigned char> drawn(len);
  WipeOnExit wipe(drawn);
  for (unsigned long done = 0; done < len;) {
    const unsigned long piece = std::min<unsigned long>(len - done, kChallengeSize);
    const unsigned char request[5] = {0x00, 0x84, 0x00, 0x00, static_cast<unsigned char>(piece)};
    unsigned long got = piece;
    const uint16_t sw = Exchange(request, sizeof request, drawn.data() + done, &got, kCommandTimeoutMs);
    if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
    const bool malformed = got != piece && (got != 0 || sw == kSwSuccess);
    if (malformed) {
      // Data of another length than asked for: the answer was cut on the way, though what
      // arrived happened to unwrap. The token may have moved on, so the next command goes
      // under a new key.
      rekeyDue_ = true;
      return CKR_DEVICE_ERROR;
    }
    if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
    done += piece;
  }
  std::memcpy(out, drawn.data(), len);
  return CKR_OK;
}

CK_RV CTokenh5kPlov::SelectAid(const unsigned char* aid, unsigned long len) {
  if (aid == nullptr || len == 0) return CKR_ARGUMENTS_BAD;
  const uint16_t sw = Send(ApduCommand(0x00, 0xA4, 0x04, 0x00, len, aid, 0));
  return MapStatusWord(sw, {{kSwVendorRefused, CKR_VENDOR_6F87}}, CKR_TOKEN_NOT_RECOGNIZED);
}

uint16_t CTokenh5kPlov::AbortCommand() {
  unsigned char answer[kAtrRoom] = {};
  unsigned long got = sizeof answer;
  const CK_RV rv = Transmit(kAbortCommand, sizeof kAbortCommand, answer, &got, kAbortTimeoutMs);
  if (rv != CKR_OK) return kSwTransportFailure;
  return TrailingStatusWord(answer, got);
}

CK_RV CTokenh5kPlov::GetButtonState(unsigned char* out) {
  unsigned char answer[kButtonStateSize] = {};
  unsigned long got = sizeof answer;
  const uint16_t sw = ExchangeUnlocked(ApduCommand(0x80, 0x36, 0x00, 0x00, 0, nullptr, kButtonStateSize), answer, &got,
                                       nullptr, 0, kSmNone);
  // The status word belongs to the operation that waits; only a failed exchange (or an
  // answer that did not fit) is a failure here.
  if (sw == kSwTransportFailure || sw == kSwSerialiseRefused || sw == kSwAnswerTooLarge) return CKR_DEVICE_ERROR;
  if (out != nullptr) std::memcpy(out, answer, std::min<unsigned long>(got, sizeof answer));
  return CKR_OK;
}

// --- Command layer ---------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::BuildApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                               const unsigned char* key, unsigned long keyLen, const unsigned char iv[8],
                               unsigned int smKind) {
  if (smKind == kSmEncryptChallenge) return SerializeChallengeApdu(command, out, outLen, key, keyLen, iv);
  return SerializeApdu(command, out, outLen, key, keyLen, iv, smKind);
}

uint16_t CTokenh5kPlov::FetchChallenge(unsigned char iv[8], unsigned long) {
  static const unsigned char kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::memset(iv, 0, kChallengeSize);
  unsigned long len = kChallengeSize;
  const uint16_t sw = Exchange(kGetChallenge, sizeof kGetChallenge, iv, &len, kCommandTimeoutMs);
  if (sw == kSwVendorRefused) return sw;
  return sw == kSwSuccess && len == kChallengeSize ? kSwSuccess : kSwTransportFailure;
}

uint16_t CTokenh5kPlov::Exchange(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                 unsigned long* answerLen, unsigned long timeoutMs) {
  return ExchangeWithCapacity(command, commandLen, answer, answerLen, timeoutMs, kAnswerRoom);
}

uint16_t CTokenh5kPlov::ExchangeUnlocked(const ApduCommand& command, unsigned char* answer, unsigned long* answerLen,
                                         const unsigned char* key, unsigned long keyLen, unsigned int smKind) {
  unsigned char buffer[kMaxCommand];
  WipeOnExit wipe(buffer, sizeof buffer);
  const unsigned char iv[8] = {};
  unsigned long len = sizeof buffer;
  if (BuildApdu(command, buffer, &len, key, keyLen, iv, smKind) != CKR_OK) return kSwSerialiseRefused;
  unsigned char received[kAnswerRoom] = {};
  unsigned long got = sizeof received;
  const CK_RV rv = TransmitUnlocked(buffer, len, received, &got, kCommandTimeoutMs);
  return SplitAnswer(rv, received, got, sizeof received, answer, answerLen);
}
