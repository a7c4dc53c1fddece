/*
 * Supplies what token drivers share: the cross-process lock, the PIN digest, the mechanism map,
 * the application probe, the status record, the erase and the command path. A command enters at
 * SendApdu, is encoded by BuildApdu, goes through Exchange to the driver's Transmit, and comes
 * back through SplitAnswer as data and a 16-bit result. That result is the card's status word or
 * an internal code for a failure on the way. A secured command is encoded twice, with
 * FetchChallenge in between. ProbeApplication stores the identifier that ReselectApplication later
 * sends again, so a probe has to come first.
 */
#include "tokens/CTokenBase.h"

#include <algorithm>
#include <cstring>

#include "core/DeviceCodes.h"
#include "core/ModuleConfig.h"
#include "crypto/Md5.h"
#include "crypto/SecureWipe.h"
#include "tokens/ApduCommand.h"
#include "tokens/ApduSerializer.h"
#include "tokens/DeviceRemovalScope.h"
#include "tokens/RawApduParser.h"
#include "tokens/SharedKeyRecords.h"

namespace {

constexpr unsigned long kStatusTimeoutMs = 10000;
// These two values go into the status record's appKind; they are separate from the kApp codes that
// ProbeApplication returns.
constexpr unsigned char kAppKindPresent = 1;
constexpr unsigned char kAppKindNone = 4;

// Application identifiers the probe selects, in order, each sent as 16 zero-padded bytes.
constexpr unsigned char kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
constexpr unsigned char kStoreAid[] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'K', '-', 'Q', 'M', 'P', 'K'};
constexpr unsigned char kForeignAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03};
constexpr uint16_t kStoreHeaderFile = 0xA001;

// Copies by byte offset, so the field needs no particular alignment; the value is stored in the
// host's byte order. The offset must leave eight bytes inside the record, which is not checked
// here.
void PutU64(TokenStatusRecord* record, size_t offset, uint64_t value) {
  std::memcpy(reinterpret_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

// The first byte is the most significant: 00 00 01 02 gives 0x102, that is 258. Each byte is
// widened before its shift, because a promoted signed int could overflow when shifted by 24.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// Only the mutex name is fixed here; nothing is opened. Processes that build the same base name
// and token name arrive at the same mutex.
CTokenBase::CTokenBase(TokenSlot* slot, const std::string& name, bool /*firstProcess*/)
    : slot_(slot), name_(name), mutexName_(IpcBaseName() + "-token-" + name) {}

CTokenBase::~CTokenBase() {
  // A driver deleted inside its own transaction must not leave the system semaphore
  // held for the other processes until this one exits.
  while (mutex_.IsHeldByCaller()) {
    // The lock is recursive, so one unlock may not be enough. A refused unlock ends the loop,
    // which could otherwise spin forever on a lock that stays held.
    if (mutex_.Unlock() != kIpcOk) break;
  }
  SecureWipe(pinCache_, sizeof pinCache_);
}

// --- Transaction lock ----------------------------------------------------------------------

CK_RV CTokenBase::OpenTransactionMutex() {
  return mutex_.OpenOrCreate(mutexName_) == kIpcOk ? CKR_OK : CKR_MUTEX_BAD;
}

CK_RV CTokenBase::DestroyMutex() { return mutex_.Destroy() == kIpcOk ? CKR_OK : CKR_GENERAL_ERROR; }

// The count and the hook follow the lock, so both run with the token held. They run for nested
// begins too, so beginCount_ counts calls and not outermost transactions.
CK_RV CTokenBase::BeginTransaction() {
  if (mutex_.Lock() != kIpcOk) return CKR_CANT_LOCK;
  ++beginCount_;
  OnBeginTransaction(deviceHandle_);
  return CKR_OK;
}

CK_RV CTokenBase::EndTransaction() {
  // An end without a begin is not counted and does not reach the hook.
  if (!mutex_.IsHeldByCaller()) return CKR_OK;
  ++endCount_;
  // The hook runs before the unlock, while no other process can hold the token.
  OnEndTransaction(deviceHandle_);
  return mutex_.Unlock() == kIpcOk ? CKR_OK : CKR_CANT_LOCK;
}

// --- Small accessors -----------------------------------------------------------------------

CK_RV CTokenBase::GetCachedPin(unsigned char out[16]) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  std::memcpy(out, pinCache_, sizeof pinCache_);
  return CKR_OK;
}

void CTokenBase::ForgetPinDigest() {
  SecureWipe(pinCache_, sizeof pinCache_);
  // The flag goes with the digest: a wiped cache must not pass for the user PIN's.
  pinCacheIsUser_ = false;
}

CK_RV CTokenBase::RereadPinStateAfter(CK_RV rv) {
  if (rv != CKR_DEVICE_ERROR) return rv;
  // A failed read leaves the bits as they were: there is nothing better to show.
  PinStatusRecord status{};
  // The result is dropped on purpose, so that the caller still gets the PIN command's own error
  // and not that of this second read.
  GetPinStatus(&status);
  return rv;
}

uint64_t CTokenBase::GetTokenFlags() { return tokenInfo_.flags; }

// The default reads nothing from the card: its zero comes with success and does not mean that the
// PIN is locked.
CK_RV CTokenBase::GetPinRetryCount(CK_ULONG /*userType*/, unsigned long* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  *count = 0;
  return CKR_OK;
}

CK_RV CTokenBase::SendRawApdu(const unsigned char*, unsigned long, unsigned char*, unsigned long*, unsigned int,
                              const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenBase::SendRawCommand(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                 unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                                 unsigned long keyLen, unsigned long timeoutMs,
                                 std::initializer_list<StatusWordRule> rules) {
  if (command == nullptr || commandLen < 4 || smKind > kSmEncryptMac) return CKR_ARGUMENTS_BAD;
  // SendApdu takes a missing key as a reason to fetch no challenge, so a secured kind without a
  // key has to be stopped here.
  if (smKind != kSmNone && (key == nullptr || keyLen == 0)) return CKR_ARGUMENTS_BAD;
  ApduCommand apdu;
  if (!ParseRawApdu(command, commandLen, &apdu)) return CKR_ARGUMENTS_BAD;
  const uint16_t sw = SendApdu(apdu, answer, answerLen, key, keyLen, smKind, timeoutMs);
  // The parsed copy may hold a PIN or a key from the caller's command, so it is wiped whatever the
  // result was.
  SecureWipe(apdu.data.data(), apdu.data.size());
  // This code comes from the host and not from the card, so it is taken out before the status word
  // rules are applied.
  if (sw == kSwSerialiseRefused) return CKR_ARGUMENTS_BAD;
  return MapStatusWord(sw, rules);
}

CK_RV CTokenBase::CopyRsaPublicKey(const unsigned char* answer, unsigned long len, unsigned char* modulus,
                                   unsigned long* modulusLen, unsigned char* exponent, unsigned long* exponentLen) {
  if (modulusLen == nullptr || exponentLen == nullptr) return CKR_ARGUMENTS_BAD;
  RsaPublicAnswer key;
  if (!ParseRsaPublicAnswer(answer, len, &key)) return CKR_DEVICE_ERROR;
  // Both comparisons need the caller's capacities and must come before the lengths are
  // overwritten. With room for 128 bytes and a 256-byte modulus, the caller gets 256 back and
  // neither part is copied, even if the exponent would fit.
  const bool exponentShort = exponent != nullptr && *exponentLen < key.exponentLen;
  const bool modulusShort = modulus != nullptr && *modulusLen < key.modulusLen;
  *exponentLen = key.exponentLen;
  *modulusLen = key.modulusLen;
  if (exponentShort || modulusShort) return CKR_BUFFER_TOO_SMALL;
  // The parsed parts are stored in the opposite byte order to the big-endian one callers expect,
  // hence the reversal. A null buffer skips its part, and its length is still reported.
  if (exponent != nullptr) CopyReversed(exponent, key.exponent, key.exponentLen);
  if (modulus != nullptr) CopyReversed(modulus, key.modulus, key.modulusLen);
  return CKR_OK;
}

CK_RV CTokenBase::CopyOut(const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen) {
  if (out == nullptr) {
    *outLen = len;
    return CKR_OK;
  }
  if (*outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  // An empty value may come with a null pointer, which memcpy does not allow even for zero bytes.
  if (len != 0) std::memcpy(out, data, len);
  *outLen = len;
  return CKR_OK;
}

// Each row gives type, smallest key, largest key and flags. The bound must match the number of
// rows: a row removed without lowering 18 leaves a zeroed one, and type 0 is a real mechanism, RSA
// key pair generation. No row carries CKF_HW, so IsHardwareMechanism does not count them as the
// card's.
const CTokenBase::MechanismRow CTokenBase::kHostMechanisms[18] = {
    {CKM_MD2, 0, 0, CKF_DIGEST},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    // Keys are wrapped with RSA and SM2 only, so the software ciphers list no wrapping;
    // the DES feedback modes have no cipher behind them and are not listed.
    {CKM_RC4, 8, 2048, kCipherFlags},
    {CKM_RC2_ECB, 8, 1024, kCipherFlags},
    {CKM_RC2_CBC, 8, 1024, kCipherFlags},
    {CKM_DES_ECB, 8, 8, kCipherFlags},
    {CKM_DES_CBC, 8, 8, kCipherFlags},
    {CKM_DES3_ECB, 24, 24, kCipherFlags},
    {CKM_DES3_CBC, 24, 24, kCipherFlags},
    {CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
    {CKM_DES_KEY_GEN, 56, 56, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 112, 112, CKF_GENERATE},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE},
};

void CTokenBase::AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKey, CK_ULONG maxKey, CK_FLAGS flags) {
  // emplace keeps a row that is already there, so for a type listed twice the first limits and
  // flags win. The order in which a driver adds its tables therefore matters.
  mechanisms_.emplace(type, CK_MECHANISM_INFO{minKey, maxKey, flags});
}

bool CTokenBase::IsHardwareMechanism(CK_MECHANISM_TYPE mechanism) const {
  const auto it = mechanisms_.find(mechanism);
  return it != mechanisms_.end() && (it->second.flags & CKF_HW) != 0;
}

std::vector<unsigned char> CTokenBase::DigestPin(const unsigned char* pin, unsigned long len) {
  if (pin == nullptr) return {};
  std::vector<unsigned char> digest(16);
  Md5Digest(pin, len, digest.data());
  // After this the digest holds no FF byte: 3A FF 10 becomes 3A FE 10. Every digest compared with
  // or sent to the card must go through the same step, or it will not match.
  std::replace(digest.begin(), digest.end(), static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0xFE));
  return digest;
}

uint8_t CTokenBase::GetContainerCount(CK_ULONG keyKind) {
  // Calling an empty std::function would throw, so a token without a source reports no positions.
  if (!keyPositions_) return 0;
  if (keyKind != 0 && keyKind != 0x10009) return 0;
  return keyPositions_(keyKind);
}

CK_RV CTokenBase::ProbeKeyPosition(bool sm2, unsigned long keyIndex, bool* held,
                                   std::vector<unsigned char>* publicPart) {
  if (held == nullptr) return CKR_ARGUMENTS_BAD;
  // A public key read: a key answers; a failure may be an empty position or a card that
  // could not answer, which this family's answers do not tell apart.
  unsigned char value[kPublicKeyReadSize] = {};
  unsigned long valueLen = sizeof value;
  unsigned char exponent[kPublicKeyReadSize] = {};
  unsigned long exponentLen = sizeof exponent;
  const CK_RV rv = sm2 ? ReadSm2PublicKey(keyIndex, value, &valueLen, nullptr, &exponentLen)
                       : ReadRsaPublicKey(keyIndex, value, &valueLen, exponent, &exponentLen, 0);
  // On failure held and publicPart keep the caller's values, so the return code must be checked
  // first. The length test keeps the copy below from reading past the buffer if a driver reports
  // more than it was given room for.
  if (rv != CKR_OK || valueLen > sizeof value) return CKR_FUNCTION_NOT_SUPPORTED;
  *held = true;
  if (publicPart != nullptr) publicPart->assign(value, value + valueLen);
  return CKR_OK;
}

// --- Mechanisms ----------------------------------------------------------------------------------

CK_RV CTokenBase::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG needed = Mechanisms().size();
  if (list == nullptr) {
    *count = needed;
    return CKR_OK;
  }
  if (*count < needed) {
    *count = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The map is walked in key order, which gives the ascending list. Nothing is written unless all
  // types fit: room for 5 of 18 only returns the 18.
  for (const auto& [type, info] : Mechanisms()) *list++ = type;
  *count = needed;
  return CKR_OK;
}

CK_RV CTokenBase::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const auto it = Mechanisms().find(type);
  if (it == Mechanisms().end()) return CKR_MECHANISM_INVALID;
  *info = it->second;
  return CKR_OK;
}

// --- Application probe, status and erase -------------------------------------------------------

bool CTokenBase::SelectPaddedAid(const unsigned char* aid, size_t len) {
  unsigned char padded[16] = {};
  // A 12-byte identifier is sent with four zero bytes behind it; one longer than 16 bytes would be
  // cut.
  std::memcpy(padded, aid, std::min(len, sizeof padded));
  return SelectAid(padded, sizeof padded) == CKR_OK;
}

void CTokenBase::ReselectApplication() {
  // A failed select is not reported, and the identifier is kept, so a later call tries again.
  if (!applicationAid_.empty()) SelectPaddedAid(applicationAid_.data(), applicationAid_.size());
}

uint64_t CTokenBase::ProbeApplication(unsigned long deviceCode) {
  // An identifier from an earlier probe must not survive, or ReselectApplication would select an
  // application of a card probed before.
  applicationAid_.clear();
  auto select = [this](const unsigned char* aid, size_t len) {
    if (!SelectPaddedAid(aid, len)) return false;
    // The identifier is remembered without padding, and only once the card has accepted it;
    // SelectPaddedAid pads it again on reselection.
    applicationAid_.assign(aid, aid + len);
    return true;
  };
  // The first identifier accepted decides, so a card that answers to several is reported as the
  // earliest in this order. The probe also changes which application is selected on the card.
  if (select(kPkcs15Aid, sizeof kPkcs15Aid)) return kAppPkcs15;
  if (select(kStoreAid, sizeof kStoreAid)) return kAppStore;
  if (!select(kForeignAid, sizeof kForeignAid)) return kAppNone;
  if (deviceCode != kDeviceUsb0801 && deviceCode != kDeviceUsb0803) return kAppForeign;
  // Those devices carry either a foreign file system, marked "NFS", or ours.
  if (SelectFile(kStoreHeaderFile) != CKR_OK) return kAppNone;
  unsigned char marker[5] = {};
  if (ReadBinary(kStoreHeaderFile, marker, 0, sizeof marker) != CKR_OK) return kAppNone;
  // Five bytes are read but only the first three decide; any other start counts as the module's
  // own store.
  return std::memcmp(marker, "NFS", 3) == 0 ? kAppForeign : kAppStore;
}

CK_RV CTokenBase::GetTokenStatus(TokenStatusRecord* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  record->appKind = ProbeApplication(kDeviceStatusProbe) != kAppNone ? kAppKindPresent : kAppKindNone;

  unsigned long atrLen = sizeof record->atr;
  // The length field first holds the room offered and is written again after the read, clipped to
  // the field's size.
  PutU64(record, offsetof(TokenStatusRecord, atrLength), atrLen);
  CK_RV rv = GetAtr(record->atr, &atrLen);
  // A driver never reports more than the room it was given; should one, keep the record
  // consistent with what it can hold.
  atrLen = std::min<unsigned long>(atrLen, sizeof record->atr);
  PutU64(record, offsetof(TokenStatusRecord, atrLength), atrLen);
  if (rv != CKR_OK) return rv;

  rv = GetSerialNumber(record->serial);
  if (rv != CKR_OK) return rv;
  PutU64(record, offsetof(TokenStatusRecord, serialLength), sizeof record->serial);
  // The ATR is passed in, so it has to be read before the firmware version.
  rv = GetFirmwareVersion(record->firmware, record->atr, atrLen);
  if (rv != CKR_OK) return rv;

  // These defaults stay when the status command fails or answers with an unexpected length. The
  // function still returns success then, so all ones means no status was obtained.
  record->state = 0xFF;
  PutU64(record, offsetof(TokenStatusRecord, statusValue), 0xFFFFFFFFull);
  const ApduCommand status(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0);
  unsigned char answer[5] = {};
  unsigned long answerLen = sizeof answer;
  const uint16_t sw = SendApdu(status, answer, &answerLen, nullptr, 0, kSmNone, kStatusTimeoutMs);
  // The meaning of the status answer is the token's; it is passed on as it came.
  if (sw == kSwSuccess && answerLen == 5) {
    // In a five-byte answer the state comes first: 01 00 00 00 10 gives state 1 and value 16. A
    // four-byte answer is the value alone and leaves the state at FF.
    record->state = answer[0];
    PutU64(record, offsetof(TokenStatusRecord, statusValue), BigEndian32(answer + 1));
  } else if (sw == kSwSuccess && answerLen == 4) {
    PutU64(record, offsetof(TokenStatusRecord, statusValue), BigEndian32(answer));
  }
  return CKR_OK;
}

CK_RV CTokenBase::EraseToken(const unsigned char* auth, unsigned long len) {
  // An absent or empty value could only burn an SO PIN try.
  if (auth == nullptr || len == 0) return CKR_ARGUMENTS_BAD;
  TokenStatusRecord status{};
  CK_RV rv = GetTokenStatus(&status);
  if (rv != CKR_OK) return rv;
  // Without an application there is nothing to erase, and returning here spends no PIN try.
  if (status.appKind == kAppKindNone) return CKR_OK;

  // The erase command itself is protected by a MAC only; the caller's authority is
  // checked here, as the SO PIN (the user PIN of a token without one), before anything is
  // erased.
  uint16_t sw = 0;
  rv = VerifyPin(true, EraseVerifierType(), auth, len, &sw);
  if (rv != CKR_OK) return rv;
  std::vector<unsigned char> digest = DigestPin(auth, len);
  rv = EraseFileSystem(digest.data(), digest.size());
  // The digest serves in place of the PIN, so it is wiped whether or not the erase succeeded.
  SecureWipe(digest.data(), digest.size());
  return rv;
}

// --- Command layer -----------------------------------------------------------------------------

uint16_t CTokenBase::FetchChallenge(unsigned char iv[8], unsigned long timeoutMs) {
  static const unsigned char kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::memset(iv, 0, 8);
  unsigned long len = 8;
  // Any result but success becomes a transport failure, so the caller cannot mistake the
  // challenge's status word for that of its own command, which was not sent.
  return Exchange(kGetChallenge, sizeof kGetChallenge, iv, &len, timeoutMs) == kSwSuccess ? kSwSuccess
                                                                                          : kSwTransportFailure;
}

// SendApdu calls this twice for a secured command, so an override must not change state from one
// call to the next.
CK_RV CTokenBase::BuildApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                            const unsigned char* key, unsigned long keyLen, const unsigned char iv[8],
                            unsigned int smKind) {
  return SerializeApdu(command, out, outLen, key, keyLen, iv, smKind);
}

uint16_t CTokenBase::SendApdu(const ApduCommand& command, unsigned char* answer, unsigned long* answerLen,
                              const unsigned char* key, unsigned long keyLen, unsigned int smKind,
                              unsigned long timeoutMs) {
  unsigned char buffer[kCommandBufferSize];
  unsigned char iv[8] = {};
  const unsigned long room = std::min<unsigned long>(CommandRoom(), sizeof buffer);
  unsigned long len = room;
  // Only when all three hold is a challenge fetched; otherwise the first encoding is the one sent.
  const bool secured = key != nullptr && keyLen != 0 && smKind != kSmNone;
  // A command that cannot be encoded is refused before the card sees anything, the
  // challenge included.
  CK_RV rv = BuildApdu(command, buffer, &len, key, keyLen, iv, smKind);
  // The first encoding used a zero IV and served as a trial; the command is encoded again with the
  // card's challenge.
  if (rv == CKR_OK && secured) {
    const uint16_t challenge = FetchChallenge(iv, timeoutMs);
    if (challenge != kSwSuccess) {
      SecureWipe(buffer, len);
      return challenge;
    }
    // The trial replaced the capacity with the encoded length. If it left 29 here, the second
    // encoding would be told it has only 29 bytes of room.
    len = room;
    rv = BuildApdu(command, buffer, &len, key, keyLen, iv, smKind);
  }
  if (rv != CKR_OK) {
    // After a failed encoding the length does not say how much was written, so the whole buffer is
    // wiped.
    SecureWipe(buffer, sizeof buffer);
    return kSwSerialiseRefused;
  }
  const uint16_t sw = Exchange(buffer, len, answer, answerLen, timeoutMs);
  // Plain commands carry PIN digests.
  SecureWipe(buffer, len);
  return sw;
}

uint16_t CTokenBase::Exchange(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                              unsigned long* answerLen, unsigned long timeoutMs) {
  // The capacity includes the two status bytes: 4160 leaves 4158 for data.
  return ExchangeWithCapacity(command, commandLen, answer, answerLen, timeoutMs, kAnswerBufferSize);
}

uint16_t CTokenBase::ExchangeWithCapacity(const unsigned char* command, unsigned long commandLen,
                                          unsigned char* answer, unsigned long* answerLen, unsigned long timeoutMs,
                                          size_t capacity) {
  unsigned char buffer[kMaxAnswerBufferSize] = {};
  // An override may ask for more than the buffer holds; the cap keeps the transport inside it.
  capacity = std::min(capacity, sizeof buffer);
  unsigned long got = capacity;
  const CK_RV rv = Transmit(command, commandLen, buffer, &got, timeoutMs);
  return SplitAnswer(rv, buffer, got, capacity, answer, answerLen);
}

uint16_t CTokenBase::SplitAnswer(CK_RV rv, unsigned char* buffer, unsigned long got, size_t capacity,
                                 unsigned char* answer, unsigned long* answerLen) {
  // The removal is noted here because the code returned below is the same for every transport
  // failure.
  if (rv == CKR_DEVICE_REMOVED) DeviceRemovalScope::NoteRemoved();
  // A transport that reports more than the room it had is not believed.
  if (rv != CKR_OK || got < 2 || got > capacity) {
    // The reported count cannot be relied on in this branch, so the full capacity is wiped.
    SecureWipe(buffer, capacity);
    return kSwTransportFailure;
  }

  // The last two bytes are the status word: 10 bytes received mean 8 of data.
  const unsigned long dataLen = got - 2;
  const uint16_t sw = TrailingStatusWord(buffer, got);
  uint16_t result = sw;
  if (answerLen != nullptr) {
    if (answer != nullptr && *answerLen < dataLen) {
      // The card has already carried out the command; its status word is replaced, nothing is
      // copied, and the length tells the room needed. With a null answer the length is set and the
      // card's status stays.
      result = kSwAnswerTooLarge;
    } else if (answer != nullptr) {
      std::memcpy(answer, buffer, dataLen);
    }
    *answerLen = dataLen;
  }
  // Answers can carry key material and decrypted data.
  SecureWipe(buffer, got);
  return result;
}
