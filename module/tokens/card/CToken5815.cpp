/*
 * Drives a smart-card token over HID with APDU commands: PINs, files, random bytes, and RSA and
 * SM2 key pairs. Most methods build an ApduCommand and hand it to Send, which adds no secure
 * messaging, while WriteSecured encrypts and authenticates records with a transport key from the
 * settings. Transmit is the step that passes command bytes to the HID device. Key generation, the
 * 2048-bit key loads and deciphering first name the key through SetSecurityEnvironment, so these
 * pairs of commands must stay together and in order. PIN commands share pinCache_ and the flags in
 * tokenInfo_.
 */
#include "tokens/card/CToken5815.h"

#include <algorithm>
#include <cstring>

#include "crypto/SecureWipe.h"
#include "crypto/WipeOnExit.h"
#include "platform/UsbWatcher.h"
#include "tokens/ApduCommand.h"
#include "tokens/KeySetting.h"
#include "tokens/RawApduParser.h"
#include "tokens/SharedKeyRecords.h"
#include "tokens/StatusWords.h"

namespace {

using MechanismRow = CTokenBase::MechanismRow;
constexpr CK_FLAGS kRsaAll = CTokenBase::kRsaAllFlags;
constexpr CK_FLAGS kRsaSign = CTokenBase::kRsaSignFlags;

// This family's own mechanism rows; the host's digests and ciphers come beside them.
constexpr MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 512, 2048, kRsaAll},
    {CKM_MD2_RSA_PKCS, 512, 2048, kRsaSign},
    {CKM_MD5_RSA_PKCS, 512, 2048, kRsaSign},
    {CKM_SHA1_RSA_PKCS, 512, 2048, kRsaSign},
    {CKM_SHA224_RSA_PKCS, 512, 2048, kRsaSign},
    {CKM_SHA256_RSA_PKCS, 512, 2048, kRsaSign},
    {CKM_SHA384_RSA_PKCS, 512, 2048, kRsaSign},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_RSA_X_509, 512, 2048, kRsaAll},
    {CKM_SHA224, 0, 0, CKF_DIGEST},
};

// The closing zero is part of the request: the array is built from single characters, so sizeof is
// 5, and both the exchange and the comparison in IsAtrRequest cover that last byte.
constexpr unsigned char kAtrRequest[] = {'W', 'R', 'S', 'T', 0x00};
constexpr size_t kAtrMax = 32;
// Room for one answer to a key generation, a public key read or a decipher. A 256-byte modulus
// leaves 44 bytes for whatever else the answer carries.
constexpr size_t kKeyAnswerSize = 300;
constexpr unsigned long kRsa2048Bytes = 256;
// Each of the five CRT values is as long as one prime, half of the 256-byte modulus.
constexpr unsigned long kCrtPartBytes = 128;
constexpr unsigned long kPinDigestLen = 16;
constexpr uint16_t kPinRetryFile = 0x2001;
constexpr uint8_t kSm2PointPrefix = 0x04;
// The prefix byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr unsigned long kSm2PointLen = 65;

CK_RV OkOrDeviceError(uint16_t sw) { return MapStatusWord(sw); }

// The 16-byte transport key from the settings.
bool LoadTransportKey(std::vector<uint8_t>* key) { return LoadKeySetting("token5815", "transport_key", 16, key); }

}  // namespace

CToken5815::CToken5815(TokenSlot* slot, const std::string& name, bool firstProcess)
    : CTokenBase(slot, name, firstProcess) {
  tokenInfo_.flags = 0;
  AddMechanisms(kMechanisms);
  AddMechanisms(kHostMechanisms);
}

// The qualified name makes plain which version runs: during destruction an override in a derived
// class can no longer be reached.
CToken5815::~CToken5815() { CToken5815::CloseDevice(); }

// Callers count key positions from 0, the card from 1: index 0 becomes reference 1, and the last
// valid index, kKeyReferences - 1, becomes kKeyReferences. On false the reference is left
// unwritten, so callers must stop there.
bool CToken5815::KeyReference(unsigned long keyIndex, uint8_t* reference) const {
  if (keyIndex >= kKeyReferences) return false;
  *reference = static_cast<uint8_t>(keyIndex + 1);
  return true;
}

// Sends without secure messaging or a key and returns the card's status word unmapped, so that
// each caller can pick out the words it treats specially. Commands that need encryption and a MAC
// go through WriteSecured instead.
uint16_t CToken5815::Send(const ApduCommand& command, unsigned char* answer, unsigned long* answerLen,
                          unsigned long timeoutMs) {
  return SendApdu(command, answer, answerLen, nullptr, 0, kSmNone, timeoutMs);
}

// Tells the card which key and usage the next command is for, so it must come directly before that
// command. Callers pass p1 0x01 for generating and loading keys and 0x41 for deciphering. The
// template is a run of tag, length and value: 83 02 is followed by two bytes, the key reference
// and the key kind.
CK_RV CToken5815::SetSecurityEnvironment(uint8_t p1, const std::vector<unsigned char>& templ) {
  const ApduCommand mse(0x00, 0x22, p1, 0xB8, templ.size(), templ.data(), 0);
  return OkOrDeviceError(Send(mse));
}

// --- Device information ---------------------------------------------------------------------

CK_RV CToken5815::GetSerialNumber(unsigned char out[8]) { return ReadSerialNumber(out, {}); }

CK_RV CToken5815::GetCustomerCode(int* out) {
  return ReadCustomerCode(out, {{kSwSerialiseRefused, CKR_ARGUMENTS_BAD}});
}

// Asks for 0x11 (17) bytes first; a card that reports its answer to be 22 bytes long is asked
// again for 0x16 (22). A card refusal comes back as the raw status word in the CK_RV, so callers
// can't expect a CKR code for every failure.
CK_RV CToken5815::GetFirmwareVersion(unsigned char out[2], const unsigned char*, unsigned long) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char answer[22] = {};
  unsigned long len = sizeof answer;
  uint16_t sw = Send(ApduCommand(0x80, 0xFC, 0x03, 0x00, 0, nullptr, 0x11), answer, &len);
  if (sw == kSwWrongLength22) {
    // The first exchange may have changed len, which is both the room offered and the length
    // received, so it is set back to the full buffer before the second try.
    len = sizeof answer;
    sw = Send(ApduCommand(0x80, 0xFC, 0x03, 0x00, 0, nullptr, 0x16), answer, &len);
  }
  if (sw != kSwSuccess) {
    // The status word is the result; one that would read as success is none.
    return sw == CKR_OK ? CKR_DEVICE_ERROR : static_cast<CK_RV>(sw);
  }
  // The version is in bytes 7 and 8, so an answer needs at least 9 bytes for both to have come
  // from the card.
  if (len < 9) return CKR_DEVICE_ERROR;
  out[0] = answer[7];
  out[1] = answer[8];
  return CKR_OK;
}

CK_RV CToken5815::GetAtr(unsigned char* out, unsigned long* len) {
  if (len == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char atr[kAtrMax] = {};
  unsigned long atrLen = sizeof atr;
  // The transport answers this pseudo command itself with the answer to reset.
  const CK_RV rv = Transmit(kAtrRequest, sizeof kAtrRequest, atr, &atrLen, kCommandTimeoutMs);
  if (rv != CKR_OK) return rv;
  // A length above the 32-byte buffer would make CopyOut read past its end.
  if (atrLen > sizeof atr) return CKR_DEVICE_ERROR;
  return CopyOut(atr, atrLen, out, len);
}

// Of the results of ListCardEngines only CKR_DEVICE_ERROR stops the opening; any other outcome
// goes on to the firmware read. That read then decides the result, which may therefore be a raw
// status word.
CK_RV CToken5815::InitAfterOpen() {
  if (ListCardEngines([this] { return ProbeSsf33(); }, [this] { return ProbeScb2(); }) == CKR_DEVICE_ERROR) {
    return CKR_DEVICE_ERROR;
  }
  return GetFirmwareVersion(firmwareVersion_, nullptr, 0);
}

bool CToken5815::IsAtrRequest(const unsigned char* command, unsigned long len) {
  return len == sizeof kAtrRequest && std::memcmp(command, kAtrRequest, len) == 0;
}

// Shortens the answer to the reset request by its two status bytes, so the caller gets the answer
// to reset alone: 20 bytes followed by a success word arrive as 22 and are reported as 20. Answers
// to other commands keep their status word.
void CToken5815::DropAtrStatus(const unsigned char* command, unsigned long len, const unsigned char* answer,
                               unsigned long* answerLen) {
  if (IsAtrRequest(command, len) && TrailingStatusWord(answer, *answerLen) == kSwSuccess) *answerLen -= 2;
}

// --- HID device form ------------------------------------------------------------------------

CK_RV CToken5815::OpenDevice() {
  // Opening an open device is a success and changes nothing, so callers may repeat it.
  if (hid_.IsOpen()) return CKR_OK;
  if (hid_.Open() != CKR_OK) return CKR_DEVICE_ERROR;
  // The device is closed again when the mutex can't be opened. Left open, it would make the next
  // call return CKR_OK from the check at the top, with no transaction mutex behind it.
  if (OpenTransactionMutex() != CKR_OK) {
    hid_.Close();
    return CKR_DEVICE_ERROR;
  }
  // The handle is the USB location taken from the slot's name, not an operating system handle; the
  // traffic itself goes through hid_.
  uint32_t location = 0;
  ParseUsbLocation(name_, &location);
  deviceHandle_ = location;
  return CKR_OK;
}

CK_RV CToken5815::CloseDevice() {
  hid_.Close();
  deviceHandle_ = kNoDevice;
  return CKR_OK;
}

CK_RV CToken5815::Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                           unsigned long* answerLen, unsigned long timeoutMs) {
  const CK_RV rv = hid_.Exchange(command, commandLen, answer, answerLen, static_cast<unsigned>(timeoutMs));
  // The answer and its length are looked at only after a successful exchange, since a failed one
  // need not have filled them.
  if (rv == CKR_OK) DropAtrStatus(command, commandLen, answer, answerLen);
  return rv;
}

// Tells the two models apart by USB product id; any other id is CKR_GENERAL_ERROR. The characters
// are copied without a closing zero, so the caller's buffer needs room for 11 of them and must
// bring its own terminator.
CK_RV CToken5815::GetModelName(char* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  const char* name = nullptr;
  if (productId_ == 0x0701) name = "xCask5810ND";
  if (productId_ == 0x0702) name = "xCask5815";
  if (name == nullptr) return CKR_GENERAL_ERROR;
  std::memcpy(out, name, std::strlen(name));
  return CKR_OK;
}

// --- Raw command ----------------------------------------------------------------------------

CK_RV CToken5815::SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                              unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                              unsigned long keyLen) {
  return SendRawCommand(command, commandLen, answer, answerLen, smKind, key, keyLen, kCommandTimeoutMs, {});
}

// --- PINs -----------------------------------------------------------------------------------

void CToken5815::StorePinCache(const unsigned char* bytes, size_t len, PinRole role) {
  // The whole cache is cleared first, so a shorter value leaves no tail of the previous one
  // behind, and the copy is cut to the cache's size. All callers here pass a PIN digest.
  SecureWipe(pinCache_, sizeof pinCache_);
  std::memcpy(pinCache_, bytes, std::min(len, sizeof pinCache_));
  pinCacheIsUser_ = role == PinRole::kUser;
}

// The digest flag matters only for the security officer; a user PIN is digested in any case. The
// card's status word is reported only for the user, so for other types *sw keeps its earlier
// value.
CK_RV CToken5815::VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                            uint16_t* sw) {
  if (userType == CKU_USER) return VerifyUserPin(pin, pinLen, sw);
  return VerifySoPin(digest, pin, pinLen);
}

CK_RV CToken5815::VerifyUserPin(const unsigned char* pin, unsigned long len, uint16_t* sw) {
  // Without a PIN there is nothing to verify, and sending anything would burn a try.
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> data = DigestPin(pin, len);
  // Each wipe guard is declared after the buffer it covers. Locals are destroyed in reverse order,
  // so the guard runs while the buffer still exists, on every return path.
  WipeOnExit wipe(data);
  ApduCommand verify(0x00, 0x20, 0x00, 0x00, data.size(), data.data(), 0);
  WipeOnExit wipeCommand(verify.data);
  const uint16_t result = Send(verify);
  // The raw status word is handed out before it is mapped, so the caller has it for a refused PIN
  // as well as for an accepted one.
  if (sw != nullptr) *sw = result;
  const CK_RV rv = MapPinStatusWord(result, PinRole::kUser, PinCommand::kVerify, &tokenInfo_.flags);
  // The cache keeps the PIN's digest, never the PIN itself.
  if (rv == CKR_OK) StorePinCache(data.data(), data.size(), PinRole::kUser);
  return RereadPinStateAfter(rv);
}

// The card gets either the PIN's digest or the PIN as it stands, by the caller's choice. On
// success the cache holds a digest in both cases, so later users of the cache need not know which
// form was sent.
CK_RV CToken5815::VerifySoPin(bool digest, const unsigned char* pin, unsigned long len) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> data = digest ? DigestPin(pin, len) : std::vector<unsigned char>(pin, pin + len);
  WipeOnExit wipe(data);
  // A raw PIN of length zero gives no data at all; it is refused here instead of reaching the card
  // as a verify command without a PIN.
  if (data.empty()) return CKR_ARGUMENTS_BAD;
  ApduCommand verify(0x00, 0x20, 0x00, 0x01, data.size(), data.data(), 0);
  WipeOnExit wipeCommand(verify.data);
  const CK_RV rv = MapPinStatusWord(Send(verify), PinRole::kSo, PinCommand::kVerify, &tokenInfo_.flags);
  if (rv != CKR_OK) return RereadPinStateAfter(rv);
  // The cache keeps a digest also when the card was given the PIN itself.
  std::vector<unsigned char> cached = digest ? data : DigestPin(pin, len);
  WipeOnExit wipeCached(cached);
  StorePinCache(cached.data(), cached.size(), PinRole::kSo);
  return rv;
}

CK_RV CToken5815::ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen,
                            const unsigned char* newPin, unsigned long newLen, uint16_t* sw) {
  if (userType == CKU_USER) return ChangePinOf(PinRole::kUser, oldPin, oldLen, newPin, newLen, sw);
  return ChangePinOf(PinRole::kSo, oldPin, oldLen, newPin, newLen, nullptr);
}

// The command carries the old PIN's digest directly followed by the new one's, with reference 0
// for the user and 1 for the security officer, the same as in the verify commands. The new digest
// is also kept apart, because after a success it replaces the cached one.
CK_RV CToken5815::ChangePinOf(PinRole role, const unsigned char* oldPin, unsigned long oldLen,
                              const unsigned char* newPin, unsigned long newLen, uint16_t* sw) {
  if (oldPin == nullptr || newPin == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> data = DigestPin(oldPin, oldLen);
  WipeOnExit wipe(data);
  std::vector<unsigned char> newDigest = DigestPin(newPin, newLen);
  WipeOnExit wipeNew(newDigest);
  data.insert(data.end(), newDigest.begin(), newDigest.end());
  const uint8_t reference = role == PinRole::kUser ? 0x00 : 0x01;
  ApduCommand change(0x00, 0x24, 0x00, reference, data.size(), data.data(), 0);
  WipeOnExit wipeCommand(change.data);
  const uint16_t result = Send(change);
  if (sw != nullptr) *sw = result;
  const CK_RV rv = MapPinStatusWord(result, role, PinCommand::kChange, &tokenInfo_.flags);
  if (rv == CKR_OK) StorePinCache(newDigest.data(), newDigest.size(), role);
  return RereadPinStateAfter(rv);
}

// Reads one byte for the user (index 0) or the security officer (index 1). The high half is the
// maximum number of tries and the low half the tries left: 0xA3 means 3 left of 10. The output is
// written only on success.
CK_RV CToken5815::ReadPinInfo(int pinIndex, unsigned char* out) {
  if (out == nullptr || (pinIndex != 0 && pinIndex != 1)) return CKR_ARGUMENTS_BAD;
  unsigned char info = 0;
  unsigned long len = 1;
  const uint16_t sw = Send(ApduCommand(0x80, 0xFC, 0x04, pinIndex, 0, nullptr, 1), &info, &len);
  if (sw != kSwSuccess || len != 1) return CKR_DEVICE_ERROR;
  *out = info;
  return CKR_OK;
}

// Sets the user PIN without the old one, through a write under the transport key. The record is
// the retry byte, a zero byte and the PIN's digest. With the info byte 0xA3 the maximum is 0xA,
// and 0xA * 0x11 = 0xAA sets both the limit and the tries left to 10.
CK_RV CToken5815::InitPin(const std::vector<unsigned char>*, const unsigned char* pin, unsigned long pinLen) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char info = 0;
  if (ReadPinInfo(0, &info) != CKR_OK) return CKR_DEVICE_ERROR;
  // A full retry counter: the maximum number of tries in both nibbles.
  std::vector<unsigned char> block = {static_cast<unsigned char>((info >> 4) * 0x11), 0x00};
  WipeOnExit wipe(block);
  std::vector<unsigned char> digest = DigestPin(pin, pinLen);
  WipeOnExit wipeDigest(digest);
  block.insert(block.end(), digest.begin(), digest.end());
  return WriteSecured(0x00, 0x0B, block.data(), block.size());
}

// Loads the transport key for each write and wipes it afterwards; without a usable key setting
// nothing is sent and the result is CKR_GENERAL_ERROR. Note the order of the first two parameters:
// the reference, which travels as P2, comes before p1.
CK_RV CToken5815::WriteSecured(uint8_t reference, uint8_t p1, const unsigned char* data, unsigned long len) {
  if (data == nullptr || len == 0) return CKR_ARGUMENTS_BAD;
  std::vector<uint8_t> key;
  if (!LoadTransportKey(&key)) return CKR_GENERAL_ERROR;
  WipeOnExit wipeKey(key);
  ApduCommand write(0x84, 0xF4, p1, reference, len, data, 0);
  WipeOnExit wipeCommand(write.data);
  const uint16_t sw = SendApdu(write, nullptr, nullptr, key.data(), key.size(), kSmEncryptMac, kCommandTimeoutMs);
  return OkOrDeviceError(sw);
}

CK_RV CToken5815::WriteKeyRecord(uint8_t p1, uint8_t p2, const unsigned char* data, unsigned long len) {
  return WriteSecured(p2, p1, data, len);
}

// Selects the retry file before reading, so another file is current on the card afterwards; a
// caller in the middle of file work must select its own file again. Any type other than CKU_SO is
// answered with the user's count.
CK_RV CToken5815::GetPinRetryCount(CK_ULONG userType, unsigned long* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = SelectFile(kPinRetryFile);
  if (rv != CKR_OK) return rv;
  unsigned char info = 0;
  unsigned long len = 1;
  const uint8_t reference = userType == CKU_SO ? 0x01 : 0x00;
  const uint16_t sw = Send(ApduCommand(0x80, 0xFC, 0x04, reference, 0, nullptr, 1), &info, &len);
  if (sw != kSwSuccess || len != 1) return CKR_GENERAL_ERROR;
  *count = info & 0x0F;
  return CKR_OK;
}

CK_RV CToken5815::GetPinStatus(PinStatusRecord* record) {
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char user = 0;
  unsigned char so = 0;
  // Both bytes are read before anything is stored, so a failed read leaves the record and the
  // token flags as they were.
  CK_RV rv = ReadPinInfo(0, &user);
  if (rv != CKR_OK) return rv;
  rv = ReadPinInfo(1, &so);
  if (rv != CKR_OK) return rv;
  record->soMaxTries = so >> 4;
  record->soTriesLeft = so & 0x0F;
  record->userMaxTries = user >> 4;
  record->userTriesLeft = user & 0x0F;
  UpdatePinBitsFromTries(&tokenInfo_.flags, user & 0x0F, user >> 4, PinRole::kUser);
  UpdatePinBitsFromTries(&tokenInfo_.flags, so & 0x0F, so >> 4, PinRole::kSo);
  // CK_FLAGS is an unsigned long, 4 bytes on Windows and 8 on 64-bit Linux, so it is widened to 64
  // bits first. Copying by offset also works when the field is not aligned for a 64-bit store.
  const uint64_t flags = tokenInfo_.flags;
  std::memcpy(reinterpret_cast<unsigned char*>(record) + offsetof(PinStatusRecord, flags), &flags, sizeof flags);
  return CKR_OK;
}

// --- Files ----------------------------------------------------------------------------------

CK_RV CToken5815::SelectAid(const unsigned char* aid, unsigned long len) {
  if (aid == nullptr || len == 0) return CKR_ARGUMENTS_BAD;
  return MapStatusWord(Send(ApduCommand(0x00, 0xA4, 0x04, 0x00, len, aid, 0)), {}, CKR_TOKEN_NOT_RECOGNIZED);
}

CK_RV CToken5815::GetFileSize(uint16_t fileId, unsigned long* size) {
  return SelectFileById(fileId, size, kCommandTimeoutMs, {});
}

CK_RV CToken5815::SelectFile(uint16_t fileId) { return GetFileSize(fileId, nullptr); }

// The offset is split over P1 and P2: 0x1234 is sent as 0x12 and 0x34. Higher bits would be
// dropped silently, so the caller must have checked that the range fits in 16 bits.
CK_RV CToken5815::ReadPiece(unsigned char* buffer, unsigned long offset, unsigned long len) {
  unsigned long got = len;
  const uint16_t sw = Send(ApduCommand(0x80, 0xB0, (offset >> 8) & 0xFF, offset & 0xFF, 0, nullptr, len), buffer,
                           &got);
  // A piece shorter than asked would leave a hole in the caller's data.
  return sw == kSwSuccess && got == len ? CKR_OK : CKR_DEVICE_ERROR;
}

// Reads from the file currently selected; the file id is ignored, so SelectFile has to come first.
// When a later piece fails, the buffer already holds the earlier ones.
CK_RV CToken5815::ReadBinary(uint16_t, unsigned char* buffer, unsigned long offset, unsigned long len) {
  if (len == 0) return CKR_OK;
  if (buffer == nullptr) return CKR_ARGUMENTS_BAD;
  // Offsets are 16-bit on the card: past the end they would wrap to the file's start.
  if (!FitsFileOffsets(offset, len)) return CKR_ARGUMENTS_BAD;
  unsigned long done = 0;
  // Since done never passes len, the subtraction can't wrap. Full pieces skip the check for 62
  // modulo 64 made below, so kReadPiece itself must not be such a length.
  for (; len - done >= kReadPiece; done += kReadPiece) {
    const CK_RV rv = ReadPiece(buffer + done, offset + done, kReadPiece);
    if (rv != CKR_OK) return rv;
  }
  const unsigned long rest = len - done;
  if (rest == 0) return CKR_OK;
  // The card cannot answer a read of 62 bytes modulo 64; such a read goes in two.
  if (rest % 64 == 62) {
    // With 126 bytes left, 126 % 64 is 62, so 125 are read first and then the last one; 62 become
    // 61 and 1.
    const CK_RV rv = ReadPiece(buffer + done, offset + done, rest - 1);
    if (rv != CKR_OK) return rv;
    return ReadPiece(buffer + done + rest - 1, offset + done + rest - 1, 1);
  }
  return ReadPiece(buffer + done, offset + done, rest);
}

// As with ReadBinary, the file id is ignored and the file must have been selected before.
CK_RV CToken5815::UpdateBinary(uint16_t, unsigned long offset, const unsigned char* data, unsigned long len) {
  return UpdateBinaryInPieces(offset, data, len, kWritePiece, {});
}

CK_RV CToken5815::PutVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len) {
  return SendVendorData(tag, data, len, kCommandTimeoutMs, {});
}

uint16_t CToken5815::GetFileId(int storeFileKind) { return StoreFileId(storeFileKind); }

// --- Random bytes and key positions ---------------------------------------------------------------

CK_RV CToken5815::GenerateRandom(unsigned char* out, unsigned long len) {
  if (len == 0) return CKR_OK;
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  for (unsigned long done = 0; done < len;) {
    // The piece length is a single byte of the command, so kRandomPiece must not exceed 255; 256
    // would be cut to 0.
    const unsigned char piece = static_cast<unsigned char>(std::min(kRandomPiece, len - done));
    const unsigned char challenge[5] = {0x00, 0x84, 0x00, 0x00, piece};
    unsigned long got = piece;
    // Fewer bytes than asked would leave part of the caller's buffer as it was.
    if (Exchange(challenge, sizeof challenge, out + done, &got, kCommandTimeoutMs) != kSwSuccess || got != piece) {
      return CKR_DEVICE_ERROR;
    }
    done += piece;
  }
  return CKR_OK;
}

// Gives the highest occupied RSA position, not the number of keys: it searches from the top down
// and stops at the first public key it can read. Keys at indexes 0 and 4 give 5. The result is
// remembered, but 0 also stands for not yet counted, so a token without RSA keys is searched again
// on each call.
uint8_t CToken5815::CountKeyPairs() {
  if (keyPairCount_ != 0) return keyPairCount_;
  for (unsigned long index = kKeyReferences; index-- > 0;) {
    unsigned char answer[kKeyAnswerSize];
    unsigned long len = sizeof answer;
    if (ReadPublicKeyAnswer(kRsaPublicKey, static_cast<uint8_t>(index + 1), answer, &len) == CKR_OK) {
      keyPairCount_ = static_cast<uint8_t>(index + 1);
      break;
    }
  }
  return keyPairCount_;
}

// --- Key generation ---------------------------------------------------------------------------------

CK_RV CToken5815::GenerateKeyPair(unsigned long keyIndex, uint8_t keyKind, const std::vector<unsigned char>& command,
                                  unsigned long timeoutMs, unsigned char* out, unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = SetSecurityEnvironment(0x01, {0x83, 0x02, reference, keyKind});
  if (rv != CKR_OK) return rv;
  unsigned char answer[kKeyAnswerSize] = {};
  unsigned long len = sizeof answer;
  // The vector holds the four header bytes and then the data, so it must have at least 4 bytes;
  // both callers here pass 6, which leaves 2 of data.
  const ApduCommand generate(command[0], command[1], command[2], command[3], command.size() - 4,
                             command.data() + 4, 0);
  if (Send(generate, answer, &len, timeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
  // A caller that passes no length wants the pair made but not its public half; the key is on the
  // card by now either way.
  if (outLen == nullptr) return CKR_OK;
  return CopyOut(answer, len, out, outLen);
}

CK_RV CToken5815::GenerateRsaKeyPair(unsigned long keyIndex, uint8_t, unsigned long modulusBits,
                                     const unsigned char*, unsigned long, unsigned char* out, unsigned long* outLen) {
  // The two bytes of the command carry the size; outside the token's range it would be
  // cut to another size.
  if (modulusBits < 512 || modulusBits > 2048) return CKR_KEY_SIZE_RANGE;
  // The size in bits goes high byte first: 2048 is sent as 08 00 and 1024 as 04 00. The public
  // exponent parameters are not used.
  const std::vector<unsigned char> command = {0x00, 0x46, 0x00, 0x00, static_cast<unsigned char>(modulusBits >> 8),
                                              static_cast<unsigned char>(modulusBits)};
  return GenerateKeyPair(keyIndex, kRsaPublicKey, command, kRsaGenerateTimeoutMs, out, outLen);
}

CK_RV CToken5815::GenerateSm2KeyPair(unsigned long keyIndex, uint8_t, unsigned long, unsigned char* out,
                                     unsigned long* outLen) {
  const std::vector<unsigned char> command = {0x00, 0x46, 0x00, 0x01, 0x01, 0x00};
  return GenerateKeyPair(keyIndex, kSm2PublicKey, command, kSm2GenerateTimeoutMs, out, outLen);
}

// --- RSA key writes ---------------------------------------------------------------------------------

CK_RV CToken5815::WriteRsaPublicKey(unsigned long keyIndex, const unsigned char* modulus, unsigned long modulusLen,
                                    const unsigned char* exponent, unsigned long exponentLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (modulus == nullptr || exponent == nullptr || exponentLen == 0) return CKR_ARGUMENTS_BAD;
  if (modulusLen < 64 || modulusLen > 256) return CKR_KEY_SIZE_RANGE;
  // Above 128 bytes the other route accepts exactly 256, so a 192-byte modulus passes the range
  // check here and is then refused with CKR_ARGUMENTS_BAD. Up to 128 bytes modulus and exponent
  // travel in one record.
  if (modulusLen > 128) return WriteRsaPublicKey2048(reference, modulus, modulusLen, exponent, exponentLen);
  // The record's length field is one byte.
  if (exponentLen > 0xFF) return CKR_ARGUMENTS_BAD;
  const std::vector<unsigned char> record = BuildRsaPublicRecord(modulus, modulusLen, exponent, exponentLen);
  return WriteSecured(reference, kRsaPublicKey, record.data(), record.size());
}

CK_RV CToken5815::WriteRsaPublicKey2048(uint8_t reference, const unsigned char* modulus, unsigned long modulusLen,
                                        const unsigned char* exponent, unsigned long exponentLen) {
  if (modulusLen != kRsa2048Bytes || (exponentLen != 3 && exponentLen != 4)) return CKR_ARGUMENTS_BAD;
  // The first 64 modulus bytes travel in the security environment, the other 192 after it.
  std::vector<unsigned char> buffer = {0x83, 0x02, reference, kRsaPublicKey, 0x89, 0x40};
  // Six header bytes and the 256 modulus bytes, least significant first, make 262. The first 70 (6
  // + 64) form the environment template, whose tag 89 announces 0x40 = 64 bytes, and the remaining
  // 192 start at offset 70.
  buffer.resize(6 + modulusLen);
  CopyReversed(buffer.data() + 6, modulus, modulusLen);
  const std::vector<unsigned char> head(buffer.begin(), buffer.begin() + 70);
  if (SetSecurityEnvironment(0x01, head) != CKR_OK) return CKR_DEVICE_ERROR;
  if (Send(ApduCommand(0x00, 0x46, 0x0B, 0x00, 192, buffer.data() + 70, 0)) != kSwSuccess) return CKR_DEVICE_ERROR;
  // The exponent is a load of its own, so the key is named once more, this time without modulus
  // bytes.
  if (SetSecurityEnvironment(0x01, {0x83, 0x02, reference, kRsaPublicKey}) != CKR_OK) return CKR_DEVICE_ERROR;
  // The exponent right-aligned in four bytes, least significant byte first.
  unsigned char aligned[4] = {};
  // The bytes 12 34 56 are aligned to 00 12 34 56 and reversed to 56 34 12 00; sending exponentLen
  // = 3 bytes gives 56 34 12. The alignment puts the padding zero at the end, where the shorter
  // length cuts it off.
  std::memcpy(aligned + 4 - exponentLen, exponent, exponentLen);
  unsigned char reversed[4];
  CopyReversed(reversed, aligned, 4);
  return OkOrDeviceError(Send(ApduCommand(0x00, 0x46, 0x0D, 0x00, exponentLen, reversed, 0)));
}

// Small keys use the private exponent and ignore the CRT values; large ones do the opposite. In
// both cases the private half is written first, and the public half follows only when that
// succeeded.
CK_RV CToken5815::ImportRsaPrivateKey(unsigned long keyIndex, const unsigned char* publicExponent,
                                      unsigned long exponentLen, unsigned long modulusBits,
                                      const unsigned char* modulus, const unsigned char* privateExponent,
                                      const unsigned char* prime1, const unsigned char* prime2,
                                      const unsigned char* exponent1, const unsigned char* exponent2,
                                      const unsigned char* coefficient) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (modulusBits < 512 || modulusBits > 2048) return CKR_KEY_SIZE_RANGE;
  if (publicExponent == nullptr || exponentLen == 0 || exponentLen > 0xFF || modulus == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  const unsigned long modulusLen = modulusBits / 8;
  // 1032 is the first whole-byte size above 1024 bits. From here on only a 256-byte modulus is
  // accepted, so 1536 bits, within the general range, is still refused.
  if (modulusBits >= 1032) {
    // The public half's form is checked with the rest, before any part reaches the card.
    if (modulusLen != kRsa2048Bytes || (exponentLen != 3 && exponentLen != 4)) return CKR_ARGUMENTS_BAD;
    const unsigned char* const parts[5] = {prime1, prime2, exponent1, exponent2, coefficient};
    const CK_RV rv = ImportRsaCrtKey(reference, modulusBits, parts);
    if (rv != CKR_OK) return rv;
    return WriteRsaPublicKey2048(reference, modulus, modulusLen, publicExponent, exponentLen);
  }
  if (privateExponent == nullptr) return CKR_ARGUMENTS_BAD;
  // The private exponent is passed with the modulus's length, so the caller must supply that many
  // bytes, padded if the number is shorter.
  std::vector<unsigned char> record = BuildRsaPrivateRecord(publicExponent, exponentLen, privateExponent, modulusLen);
  WipeOnExit wipe(record);
  const CK_RV rv = WriteSecured(reference, kRsaPrivateKey, record.data(), record.size());
  if (rv != CKR_OK) return rv;
  return WriteRsaPublicKey(keyIndex, modulus, modulusLen, publicExponent, exponentLen);
}

CK_RV CToken5815::ImportRsaCrtKey(uint8_t reference, unsigned long modulusBits, const unsigned char* const parts[5]) {
  if (modulusBits / 8 != kRsa2048Bytes) return CKR_ARGUMENTS_BAD;
  // All five values are checked before the first is sent, so a missing one can't leave a partly
  // loaded key on the card.
  for (int i = 0; i < 5; ++i) {
    if (parts[i] == nullptr) return CKR_ARGUMENTS_BAD;
  }
  // The part number goes to the card as P1 and counts from 1: the two primes, the two exponents,
  // then the coefficient. The order of the array in ImportRsaPrivateKey must match it.
  for (uint8_t part = 1; part <= 5; ++part) {
    const CK_RV rv = WriteRsaCrtPart(reference, part, parts[part - 1], kCrtPartBytes);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Loads one CRT value, least significant byte first, after naming the private key again for this
// part. Exactly 128 bytes are read from value, so shorter numbers have to arrive padded.
CK_RV CToken5815::WriteRsaCrtPart(uint8_t reference, uint8_t part, const unsigned char* value, unsigned long len) {
  if (value == nullptr || len != kCrtPartBytes) return CKR_ARGUMENTS_BAD;
  if (SetSecurityEnvironment(0x01, {0x84, 0x02, reference, kRsaPrivateKey}) != CKR_OK) return CKR_DEVICE_ERROR;
  unsigned char reversed[kCrtPartBytes];
  WipeOnExit wipe(reversed, sizeof reversed);
  CopyReversed(reversed, value, len);
  ApduCommand load(0x00, 0x46, part, 0x00, len, reversed, 0);
  WipeOnExit wipeCommand(load.data);
  return OkOrDeviceError(Send(load));
}

// --- RSA deciphering and public-key reads ---------------------------------------------------------------

CK_RV CToken5815::RsaDecrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen,
                             unsigned char* out, unsigned long* outLen) {
  uint8_t reference = 0;
  // Positions run from 0 up to, not including, the number the token's header gives.
  if (keyIndex >= GetContainerCount(0) || !KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (in == nullptr || inLen == 0 || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char answer[kKeyAnswerSize] = {};
  // The answer is the deciphered data, so it is wiped on the error returns as well as after the
  // copy. No padding is taken off here: the caller gets what the card sent.
  WipeOnExit wipe(answer, sizeof answer);
  unsigned long len = sizeof answer;
  if (inLen >= kRsa2048Bytes) {
    const CK_RV rv = RsaDecrypt2048(reference, in, inLen, answer, &len);
    if (rv != CKR_OK) return rv;
  } else {
    if (SetSecurityEnvironment(0x41, {0x80, 0x01, 0x80, 0x83, 0x02, reference, kRsaPrivateKey}) != CKR_OK) {
      return CKR_DEVICE_ERROR;
    }
    if (Send(ApduCommand(0x00, 0x2A, 0x86, 0x80, inLen, in, 0), answer, &len) != kSwSuccess) return CKR_DEVICE_ERROR;
  }
  return CopyOut(answer, len, out, outLen);
}

CK_RV CToken5815::RsaDecrypt2048(uint8_t reference, const unsigned char* in, unsigned long inLen,
                                 unsigned char* answer, unsigned long* answerLen) {
  // The first 64 input bytes travel in the environment template, the rest in the decipher command.
  // For 256 bytes that makes 9 + 64 = 73 and 192, so neither command carries more than 255 bytes
  // of data.
  std::vector<unsigned char> templ = {0x80, 0x01, 0x80, 0x83, 0x02, reference, kRsaPrivateKey, 0x89, 0x40};
  templ.insert(templ.end(), in, in + 64);
  if (SetSecurityEnvironment(0x41, templ) != CKR_OK) return CKR_DEVICE_ERROR;
  const ApduCommand decipher(0x00, 0x2A, 0x86, 0x80, inLen - 64, in + 64, kRsa2048Bytes);
  return Send(decipher, answer, answerLen) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CToken5815::ReadPublicKeyAnswer(uint8_t kind, uint8_t reference, unsigned char* answer,
                                      unsigned long* answerLen) {
  return OkOrDeviceError(SendPublicKeyRead(kind, reference, answer, answerLen));
}

// Returns the raw status word so that ProbeKeyPosition can tell an empty position from a failed
// read; ReadPublicKeyAnswer is the same read for callers to whom both are errors.
uint16_t CToken5815::SendPublicKeyRead(uint8_t kind, uint8_t reference, unsigned char* answer,
                                       unsigned long* answerLen) {
  return Send(ApduCommand(0x80, 0xE6, kind, reference, 0, nullptr, 0), answer, answerLen);
}

CK_RV CToken5815::ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                                   unsigned char* exponent, unsigned long* exponentLen, int) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || modulusLen == nullptr || exponentLen == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  unsigned char answer[kKeyAnswerSize] = {};
  unsigned long len = sizeof answer;
  const CK_RV rv = ReadPublicKeyAnswer(kRsaPublicKey, reference, answer, &len);
  if (rv != CKR_OK) return rv;
  return CopyRsaPublicKey(answer, len, modulus, modulusLen, exponent, exponentLen);
}

// --- SM2 ------------------------------------------------------------------------------------------------

CK_RV CToken5815::ReadSm2PublicKey(unsigned long keyIndex, unsigned char* point, unsigned long* pointLen,
                                   unsigned char*, unsigned long* secondLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || pointLen == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char answer[kKeyAnswerSize] = {};
  unsigned long len = sizeof answer;
  CK_RV rv = ReadPublicKeyAnswer(kSm2PublicKey, reference, answer, &len);
  if (rv != CKR_OK) return rv;
  std::vector<unsigned char> full;
  rv = Sm2PointOfAnswer(answer, len, &full);
  if (rv != CKR_OK) return rv;
  // The whole point goes into the first buffer, so the second part is reported as empty and its
  // buffer is not touched.
  if (secondLen != nullptr) *secondLen = 0;
  return CopyOut(full.data(), full.size(), point, pointLen);
}

CK_RV CToken5815::Sm2PointOfAnswer(const unsigned char* answer, unsigned long len, std::vector<unsigned char>* point) {
  // The card sends X and Y; anything else is not a point of this curve.
  if (len != kSm2PointLen - 1) return CKR_DEVICE_ERROR;
  // The result is 04, X, Y in 65 bytes, the usual form of an uncompressed point. Assigning first
  // drops whatever the vector held before.
  point->assign(1, kSm2PointPrefix);
  point->insert(point->end(), answer, answer + len);
  return CKR_OK;
}

// --- Key positions ---------------------------------------------------------------------------------

CK_RV CToken5815::ProbeKeyPosition(bool sm2, unsigned long keyIndex, bool* held,
                                   std::vector<unsigned char>* publicPart) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference) || held == nullptr) return CKR_ARGUMENTS_BAD;
  *held = false;
  unsigned char answer[kKeyAnswerSize] = {};
  unsigned long len = sizeof answer;
  const uint16_t sw = SendPublicKeyRead(sm2 ? kSm2PublicKey : kRsaPublicKey, reference, answer, &len);
  // An empty position is a successful answer with *held false; any other refusal is an error, so
  // that a failed read is not taken for a free position.
  if (sw == kSwKeyNotFound) return CKR_OK;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  *held = true;
  if (publicPart == nullptr) return CKR_OK;
  if (sm2) return Sm2PointOfAnswer(answer, len, publicPart);
  // For RSA the public part is the modulus alone, so no exponent buffer is passed. By now *held is
  // true, and it stays so when taking the answer apart fails; publicPart counts only when the
  // result is CKR_OK.
  unsigned char modulus[kPublicKeyReadSize] = {};
  unsigned long modulusLen = sizeof modulus;
  unsigned long exponentLen = 0;
  const CK_RV rv = CopyRsaPublicKey(answer, len, modulus, &modulusLen, nullptr, &exponentLen);
  if (rv != CKR_OK) return rv;
  publicPart->assign(modulus, modulus + modulusLen);
  return CKR_OK;
}
