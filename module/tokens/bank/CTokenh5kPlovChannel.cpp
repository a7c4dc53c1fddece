// The bank token's session channel and exchange: the key exchange that opens the channel,
// the wrapping of commands and answers under the rolling DES key, and the exchange over
// the mass-storage tunnel that keys the channel again when another process has keyed it
// since.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/RawRsaPublicKey.h"
#include "crypto/SoftDes.h"
#include "crypto/WipeOnExit.h"
#include "platform/ByteUtils.h"
#include "platform/Settings.h"
#include "tokens/ApduCommand.h"
#include "tokens/TokenTransactionGuard.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

constexpr unsigned char kKeyExchangeHeader[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
constexpr size_t kSealedBlockSize = 128;
constexpr size_t kExponentSize = 4;
constexpr size_t kWrapBlock = 64;
constexpr size_t kDesBlock = 8;
constexpr unsigned char kOpenedBlockMark = 0x01;
constexpr unsigned char kPaddingMark = 0x80;

bool IsKeyExchange(const unsigned char* command, unsigned long len) {
  return len >= sizeof kKeyExchangeHeader && std::memcmp(command, kKeyExchangeHeader, sizeof kKeyExchangeHeader) == 0;
}

// The device-authentication public key from the settings: [banktoken] device_auth_modulus
// (128 bytes) and device_auth_exponent (4 bytes), hexadecimal. CKR_GENERAL_ERROR when a
// value is missing, CKR_ARGUMENTS_BAD when it has another width (one line on standard
// error either way).
CK_RV LoadDeviceAuthKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent) {
  const Settings& settings = Settings::Module();
  if (!settings.RequireHex("banktoken", "device_auth_modulus", modulus) ||
      !settings.RequireHex("banktoken", "device_auth_exponent", exponent)) {
    return CKR_GENERAL_ERROR;
  }
  if (modulus->size() == kSealedBlockSize && exponent->size() == kExponentSize) return CKR_OK;
  std::fprintf(stderr,
               "talmor: the [banktoken] device-authentication key must be a 128-byte modulus and a 4-byte "
               "exponent\n");
  return CKR_ARGUMENTS_BAD;
}

}  // namespace

// --- Key exchange ------------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::OpenSecureChannel() { return KeyChannel(false); }

CK_RV CTokenh5kPlov::KeyChannel(bool again) {
  unsigned char sealed[kSealedBlockSize] = {};
  unsigned long len = sizeof sealed;
  // The request goes in clear, also when a channel is on (WrapCommand leaves it alone).
  const uint16_t sw = Send(ApduCommand(0x00, 0x47, 0x47, 0x4B, 0, nullptr, kSealedBlockSize), sealed, &len);
  if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (sw == kSwNoChannel) {
    // A token that had a channel does not lose it in mid-session: the answer is not its.
    if (again && channelOn_) return CKR_DEVICE_ERROR;
    // A token without the channel: everything goes in clear.
    channelOn_ = false;
    return CKR_OK;
  }
  if (sw != kSwSuccess || len != sizeof sealed) return CKR_DEVICE_ERROR;

  unsigned char opened[kSealedBlockSize] = {};
  WipeOnExit wipe(opened, sizeof opened);
  const CK_RV rv = OpenSessionBlock(sealed, sizeof sealed, opened);
  if (rv != CKR_OK) return rv;
  // Only the token's private key seals a block that opens to one starting with 01; the
  // key is the token's, never made on the host.
  if (opened[0] != kOpenedBlockMark) return CKR_DEVICE_ERROR;
  std::memcpy(sessionKey_, opened, sizeof sessionKey_);
  channelOn_ = true;
  return CKR_OK;
}

CK_RV CTokenh5kPlov::OpenSessionBlock(const unsigned char* sealed, size_t len, unsigned char opened[128]) {
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  const CK_RV rv = LoadDeviceAuthKey(&modulus, &exponent);
  if (rv != CKR_OK) return rv;
  RawRsaPublicKey key;
  if (!key.Load(modulus.data(), modulus.size(), exponent.data(), exponent.size()) || key.Size() != kSealedBlockSize) {
    std::fprintf(stderr, "talmor: the [banktoken] device-authentication key is no usable RSA public key\n");
    return CKR_ARGUMENTS_BAD;
  }
  if (len != kSealedBlockSize || !key.Apply(sealed, opened)) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// --- Wrapping ----------------------------------------------------------------------------------------

// Single DES under the rolling key: block i+1 under ciphertext block i XOR the session key.
void CTokenh5kPlov::ChannelEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                                   size_t len) {
  SoftDesChainByOutput(in, out, key, len);
}

void CTokenh5kPlov::ChannelDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                                   size_t len) {
  SoftDesUnchainByInput(in, out, key, len);
}

bool CTokenh5kPlov::WrapCommand(const unsigned char* command, unsigned long len, unsigned char* out,
                                unsigned long* outLen) const {
  if (!channelOn_ || IsKeyExchange(command, len)) return CopyIntoRoom(command, len, out, outLen);
  // 80 and zeros to the next multiple of 64: a whole block more when it is one already.
  const unsigned long padded = len + kWrapBlock - len % kWrapBlock;
  if (padded > *outLen) return false;
  if (len != 0) std::memcpy(out, command, len);
  out[len] = kPaddingMark;
  std::memset(out + len + 1, 0, padded - len - 1);
  ChannelEncrypt(out, out, sessionKey_, padded);
  *outLen = padded;
  return true;
}

bool CTokenh5kPlov::UnwrapResponse(const unsigned char* answer, unsigned long len, unsigned char* out,
                                   unsigned long* outLen) const {
  if (!channelOn_ || len % kDesBlock != 0) return CopyIntoRoom(answer, len, out, outLen);
  std::vector<unsigned char> plain(len);
  WipeOnExit wipe(plain);
  ChannelDecrypt(answer, plain.data(), sessionKey_, len);
  // From the end: zeros, then the 80 mark; the answer is everything before it.
  unsigned long end = len;
  while (end > 0 && plain[end - 1] == 0x00) --end;
  if (end == 0 || plain[end - 1] != kPaddingMark) return false;
  const unsigned long plainLen = end - 1;
  if (plainLen > *outLen) return false;
  if (plainLen != 0) std::memcpy(out, plain.data(), plainLen);
  *outLen = plainLen;
  return true;
}

// --- Exchange ----------------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                              unsigned long* answerLen, unsigned long timeoutMs) {
  const unsigned long room = *answerLen;
  *answerLen = 0;
  if (!tunnel_.IsOpen()) return CKR_GENERAL_ERROR;
  TokenTransactionGuard transaction(this);
  const CK_RV rv = transaction.Result();
  if (rv != CKR_OK) return rv;
  *answerLen = room;
  return TransmitThroughChannel(command, commandLen, answer, answerLen, timeoutMs, true);
}

CK_RV CTokenh5kPlov::TransmitUnlocked(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                      unsigned long* answerLen, unsigned long timeoutMs) {
  if (!tunnel_.IsOpen()) {
    *answerLen = 0;
    return CKR_GENERAL_ERROR;
  }
  // The thread that waits for the button holds the lock and sends nothing meanwhile. A key
  // exchange would take that lock: where one is due, the read fails instead (and the
  // holder keys the channel at its next command).
  return TransmitThroughChannel(command, commandLen, answer, answerLen, timeoutMs, false);
}

CK_RV CTokenh5kPlov::TransmitThroughChannel(const unsigned char* command, unsigned long commandLen,
                                            unsigned char* answer, unsigned long* answerLen, unsigned long timeoutMs,
                                            bool mayKey) {
  const unsigned long room = *answerLen;
  *answerLen = 0;
  // The key exchange itself never waits for a new key.
  if (rekeyDue_ && !IsKeyExchange(command, commandLen) && (!mayKey || KeyChannelAgain() != CKR_OK)) {
    return CKR_DEVICE_ERROR;
  }
  bool channelLost = false;
  *answerLen = room;
  CK_RV rv = TransmitOnce(command, commandLen, answer, answerLen, timeoutMs, &channelLost);
  if (!channelLost) return rv;
  // The token could not unwrap the command, so it ran nothing: another process keyed the
  // channel since. Key it again and repeat the command once.
  *answerLen = 0;
  if (!mayKey) {
    rekeyDue_ = true;
    return CKR_DEVICE_ERROR;
  }
  if (KeyChannelAgain() != CKR_OK) return CKR_DEVICE_ERROR;
  *answerLen = room;
  rv = TransmitOnce(command, commandLen, answer, answerLen, timeoutMs, &channelLost);
  if (!channelLost) return rv;
  *answerLen = 0;
  rekeyDue_ = true;
  return CKR_DEVICE_ERROR;
}

CK_RV CTokenh5kPlov::KeyChannelAgain() {
  rekeyDue_ = true;
  const CK_RV rv = KeyChannel(true);
  if (rv != CKR_OK) {
    // Nothing goes to the token until a key exchange succeeds, and never in clear.
    std::fprintf(stderr, "talmor: the bank token's session channel could not be keyed again (0x%lx)\n",
                 static_cast<unsigned long>(rv));
    return rv;
  }
  rekeyDue_ = false;
  return CKR_OK;
}

CK_RV CTokenh5kPlov::TransmitOnce(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                  unsigned long* answerLen, unsigned long timeoutMs, bool* channelLost) {
  const unsigned long room = *answerLen & 0xFFFF;
  *answerLen = 0;
  *channelLost = false;
  // The longest command the token takes; nothing longer is wrapped or sent.
  if (command == nullptr || commandLen > kMaxCommand) return CKR_ARGUMENTS_BAD;
  unsigned char wrapped[MassStorageTunnel::kAreaSize];
  WipeOnExit wipeWrapped(wrapped, sizeof wrapped);
  unsigned long wrappedLen = sizeof wrapped;
  if (!WrapCommand(command, commandLen, wrapped, &wrappedLen)) return CKR_ARGUMENTS_BAD;
  const bool sealed = channelOn_ && !IsKeyExchange(command, commandLen);

  unsigned char received[MassStorageTunnel::kAreaSize];
  WipeOnExit wipeReceived(received, sizeof received);
  unsigned long got = 0;
  const unsigned long capacity = std::min<unsigned long>(room, sizeof received);
  const unsigned timeout = timeoutMs == 0 ? kUsbDefaultTimeoutMs : static_cast<unsigned>(timeoutMs);
  const CK_RV rv = tunnel_.Exchange(wrapped, wrappedLen, received, capacity, &got, timeout);
  if (rv != CKR_OK) {
    // The answer is lost, maybe after the token ran the command: it is not sent again, and
    // the next command goes under a new key (the token may have moved on).
    if (sealed) rekeyDue_ = true;
    return rv;
  }

  // The bare status of a command the token could not unwrap travels in clear.
  if (sealed && got == 2 && ((received[0] << 8) | received[1]) == kSwChannelLost) {
    *channelLost = true;
    return CKR_DEVICE_ERROR;
  }
  // To a sealed command the token answers wrapped, or with that bare status: anything else
  // (an answer cut short on the way, even to two bytes) would be handed on as garbage.
  const bool stray = sealed && got % kDesBlock != 0;
  unsigned long plainLen = room;
  if (stray || !UnwrapResponse(received, got, answer, &plainLen)) {
    // Never handed on, and never sent again: the token may have run the command.
    *answerLen = 0;
    if (sealed) rekeyDue_ = true;
    return CKR_DEVICE_ERROR;
  }
  *answerLen = plainLen;
  return CKR_OK;
}
