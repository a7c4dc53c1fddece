// Formatting and erasing of the first family: the card's master file is erased and the
// whole file system is built again, command by command, under the keys of the settings.

#include <cstring>

#include "core/FormatTokenParams.h"
#include "core/ModuleConfig.h"
#include "core/QmfsHeader.h"
#include "crypto/SecureWipe.h"
#include "crypto/ZeroingAllocator.h"
#include "tokens/ApduCommand.h"
#include "tokens/KeySetting.h"
#include "tokens/card/CToken5815Auto.h"

namespace {

constexpr uint64_t kStoreTypeDefault = 0x20001;
constexpr unsigned long kFormatTimeoutMs = 10000;
constexpr size_t kHeaderFileSize = 474;
constexpr unsigned long kContainerSpace = 1048;
constexpr unsigned long kApplicationBase = 166;
// A PIN text is read up to here; a longer one is refused rather than cut.
constexpr size_t kMaxPinText = 255;
constexpr unsigned char kMasterFileId[] = {0x3F, 0x00};
constexpr unsigned char kAtrDefault[17] = {0x3B, 0x0F, 0x00, 0x65, 0x46, 0x53, 0x05, 0x17, 0x03,
                                           0x05, 0x71, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00};

// --- Creation records ---------------------------------------------------------------------------

using Record = SecretBytes;

void Append(Record* record, const unsigned char* data, size_t len) { record->insert(record->end(), data, data + len); }

Record MasterFileRecord(const Record& creationKey) {
  Record r = Record({0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10});
  const char name[16] = "1PAY.SYS.DDF01";
  Append(&r, reinterpret_cast<const unsigned char*>(name), sizeof name);
  Append(&r, creationKey.data(), creationKey.size());
  return r;
}

Record ApplicationRecord(uint16_t size, const Record& creationKey) {
  Record r = Record({0x20, 0x01, 0x06, 0x01, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size),
                    0xC0, 0xC0, 0x10});
  const char name[16] = "QUILLMARK-QMPK";
  Append(&r, reinterpret_cast<const unsigned char*>(name), sizeof name);
  Append(&r, creationKey.data(), creationKey.size());
  return r;
}

// An elementary file: id, size (big-endian), then the access bytes.
Record FileRecord(uint16_t id, uint16_t size, unsigned char read, unsigned char write) {
  return Record({static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), static_cast<unsigned char>(size >> 8),
                static_cast<unsigned char>(size), 0x00, 0x00, 0x00, read, write, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                0x10, 0x10, 0x00, 0x00});
}

Record KeyRecord(std::initializer_list<unsigned char> head, const Record& key) {
  Record r(head);
  Append(&r, key.data(), key.size());
  return r;
}

// A PIN: its two access bytes, the tries count in both nibbles, then the PIN digest.
Record PinRecord(unsigned char reset, unsigned char use, uint8_t tries, const std::vector<unsigned char>& digest) {
  Record r = Record({0x00, 0x10, 0x8B, 0x10, reset, use, 0x01, static_cast<unsigned char>(tries * 0x11), 0x00});
  Append(&r, digest.data(), digest.size());
  return r;
}

const Record kAtrFileRecord =
    Record({0x2F, 0x01, 0x00, 0x0F, 0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00});
const Record kFdFdRecord =
    Record({0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00});
const Record kKeyRecordA =
    Record({0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00, 0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00});
const Record kKeyRecordB =
    Record({0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00, 0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00});

// --- Settings -------------------------------------------------------------------------------------

// A key of the [token5815] settings of exactly the given width; false (one line on
// standard error) when it is missing or malformed.
bool LoadKey(const char* name, size_t width, Record* out) {
  std::vector<uint8_t> value;
  if (!LoadKeySetting("token5815", name, width, &value)) return false;
  out->assign(value.begin(), value.end());
  SecureWipe(value.data(), value.size());
  return true;
}

struct FormatKeys {
  Record erase;         // single DES: master-file erase and creation
  Record customerCode;  // single DES: customer-code write
  Record creation;      // two-key triple DES: everything below the master file
  Record transport;     // installed as the card's keys 00 and 0A
};

bool LoadFormatKeys(FormatKeys* keys) {
  return LoadKey("erase_mac_key", 8, &keys->erase) && LoadKey("customer_code_mac_key", 8, &keys->customerCode) &&
         LoadKey("fs_creation_key", 16, &keys->creation) && LoadKey("transport_key", 16, &keys->transport);
}

// --- Parameters -----------------------------------------------------------------------------------

struct FormatPlan {
  uint8_t containers = 0;
  uint8_t soTries = 0;
  uint8_t userTries = 0;
  uint16_t publicSize = 0;
  uint16_t privateSize = 0;
  std::vector<unsigned char> soDigest;
  std::vector<unsigned char> userDigest;

  ~FormatPlan() {
    SecureWipe(soDigest.data(), soDigest.size());
    SecureWipe(userDigest.data(), userDigest.size());
  }
};

uint64_t StoreType(const FormatTokenParams& params) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | params.bytes[FormatTokenParams::kStoreType + i];
  return value;
}

void SetStoreType(FormatTokenParams* params, uint64_t value) {
  for (int i = 0; i < 8; ++i) params->bytes[FormatTokenParams::kStoreType + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A tries count fills both nibbles of one byte, and a PIN without tries is locked.
bool TriesValid(uint8_t tries) { return tries >= 1 && tries <= 15; }

CK_RV ReadPin(const FormatTokenParams& params, size_t offset, std::vector<unsigned char>* digest) {
  const char* pin = params.Pointer(offset);
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t len = strnlen(pin, kMaxPinText + 1);
  // An empty PIN could never be presented again: the module never sends one.
  if (len == 0 || len > kMaxPinText) return CKR_PIN_LEN_RANGE;
  *digest = CTokenBase::DigestPin(reinterpret_cast<const unsigned char*>(pin), len);
  return CKR_OK;
}

// Everything the run needs, checked before the card is touched, so that a refused block
// leaves the card as it was.
CK_RV ReadFormatPlan(const FormatTokenParams& params, FormatPlan* plan) {
  const uint64_t storeType = StoreType(params);
  const uint16_t layout = static_cast<uint16_t>(storeType >> 16);
  // Only the module's own application layout (2) is built.
  if (layout == 1 || layout == 3) return CKR_FUNCTION_NOT_SUPPORTED;
  if (layout != 2) return CKR_ARGUMENTS_BAD;
  if (storeType != kStoreTypeDefault) {
    const bool known = storeType == 0x10001 || storeType == 0x10002 || storeType == 0x10003 || storeType == 0x30001;
    return known ? CKR_FUNCTION_NOT_SUPPORTED : CKR_GENERAL_ERROR;
  }
  plan->containers = params.bytes[FormatTokenParams::kRsaKeyPositions];
  if (plan->containers > CToken5815Auto::kMaxContainers) return CKR_ARGUMENTS_BAD;
  plan->soTries = params.bytes[FormatTokenParams::kSoPinTries];
  plan->userTries = params.bytes[FormatTokenParams::kUserPinTries];
  if (!TriesValid(plan->soTries) || !TriesValid(plan->userTries)) return CKR_ARGUMENTS_BAD;
  const uint32_t publicSize = params.U32(FormatTokenParams::kPublicAreaSize);
  const uint32_t privateSize = params.U32(FormatTokenParams::kPrivateAreaSize);
  // File sizes are 16-bit on the card: a larger size would silently become a smaller one.
  if (publicSize == 0 || publicSize > 0xFFFF || privateSize == 0 || privateSize > 0xFFFF) return CKR_ARGUMENTS_BAD;
  plan->publicSize = static_cast<uint16_t>(publicSize);
  plan->privateSize = static_cast<uint16_t>(privateSize);
  CK_RV rv = ReadPin(params, FormatTokenParams::kSoPinPointer, &plan->soDigest);
  if (rv != CKR_OK) return rv;
  return ReadPin(params, FormatTokenParams::kUserPinPointer, &plan->userDigest);
}

}  // namespace

// --- Commands -------------------------------------------------------------------------------------

CK_RV CToken5815Auto::SendFormatCommand(uint8_t ins, uint8_t p1, uint8_t p2, const unsigned char* data, size_t len,
                                        const unsigned char* key, size_t keyLen) {
  ApduCommand command(0x84, ins, p1, p2, len, data, 0);
  const uint16_t sw = SendApdu(command, nullptr, nullptr, key, keyLen, kSmMac, kFormatTimeoutMs);
  // The records carry keys and PIN digests.
  SecureWipe(command.data.data(), command.data.size());
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

uint16_t CToken5815Auto::SendEraseCommand(const unsigned char* key, size_t keyLen) {
  // Where the card still has a file system, the erase acts on its master file.
  Send(ApduCommand(0x00, 0xA4, 0x00, 0x00, sizeof kMasterFileId, kMasterFileId, 0));
  const ApduCommand erase(0x84, 0xEE, 0x00, 0x00, sizeof kMasterFileId, kMasterFileId, 2);
  unsigned char answer[2] = {};
  unsigned long answerLen = sizeof answer;
  return SendApdu(erase, answer, &answerLen, key, keyLen, kSmMac, kFormatTimeoutMs);
}

CK_RV CToken5815Auto::EraseMasterFile(bool resetCustomerCode) {
  Record key;
  if (!LoadKey("erase_mac_key", 8, &key)) return CKR_GENERAL_ERROR;
  const uint16_t sw = SendEraseCommand(key.data(), key.size());
  if (sw == kSwSerialiseRefused) return CKR_ARGUMENTS_BAD;
  if (sw == kSwTransportFailure) return CKR_DEVICE_ERROR;
  // Any answer of the card counts: a card without a file system is formatted all the same.
  if (!resetCustomerCode) return CKR_OK;
  const unsigned char blank[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  return SetCustomerCode(blank);
}

CK_RV CToken5815Auto::SetCustomerCode(const unsigned char code[4]) {
  if (code == nullptr) return CKR_ARGUMENTS_BAD;
  Record key;
  if (!LoadKey("customer_code_mac_key", 8, &key)) return CKR_GENERAL_ERROR;
  const ApduCommand write(0x84, 0xEC, 0x02, 0x00, 4, code, 4);
  unsigned char answer[4] = {};
  unsigned long answerLen = sizeof answer;
  const uint16_t sw = SendApdu(write, answer, &answerLen, key.data(), key.size(), kSmMac, kFormatTimeoutMs);
  if (sw == kSwSuccess) return CKR_OK;
  return sw == kSwSerialiseRefused ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

CK_RV CToken5815Auto::EraseFileSystem(const unsigned char*, unsigned long) {
  // The command is protected by its MAC; the caller's authority was checked before.
  Record key;
  if (!LoadKey("erase_mac_key", 8, &key)) return CKR_GENERAL_ERROR;
  ForgetPinDigest();
  return SendEraseCommand(key.data(), key.size()) == kSwSuccess ? CKR_OK : CKR_GENERAL_ERROR;
}

// --- Formatting -------------------------------------------------------------------------------------

CK_RV CToken5815Auto::FormatToken(FormatTokenParams* params, QmfsHeader* header, int) {
  if (params == nullptr || header == nullptr) return CKR_ARGUMENTS_BAD;
  if (StoreType(*params) == 0) SetStoreType(params, kStoreTypeDefault);
  FormatPlan plan;
  CK_RV rv = ReadFormatPlan(*params, &plan);
  if (rv != CKR_OK) return rv;
  FormatKeys keys;
  if (!LoadFormatKeys(&keys)) return CKR_GENERAL_ERROR;

  // The answer to reset is read before anything is erased: without it the run could not
  // be completed.
  unsigned char atr[sizeof kAtrDefault];
  std::memcpy(atr, kAtrDefault, sizeof atr);
  unsigned long atrLen = sizeof atr;
  if (GetAtr(atr, &atrLen) != CKR_OK || atrLen < 2) return CKR_DEVICE_ERROR;

  // The PINs the token remembers belong to the file system that goes now.
  ForgetPinDigest();
  rv = EraseMasterFile(false);
  if (rv != CKR_OK) return rv;
  rv = SetCustomerCode(GetModuleConfig().customerCode);
  if (rv != CKR_OK) return rv;

  const unsigned char* creation = keys.creation.data();
  const size_t creationLen = keys.creation.size();
  const auto create = [&](uint8_t p1, const Record& record) {
    return SendFormatCommand(0xE0, p1, 0x00, record.data(), record.size(), creation, creationLen);
  };
  const auto install = [&](uint8_t reference, const Record& record) {
    return SendFormatCommand(0xF0, 0x00, reference, record.data(), record.size(), creation, creationLen);
  };

  // The master file is the one command under the factory key; it installs the creation key.
  const Record master = MasterFileRecord(keys.creation);
  rv = SendFormatCommand(0xE0, 0x00, 0x00, master.data(), master.size(), keys.erase.data(), keys.erase.size());
  if (rv != CKR_OK) return rv;
  if ((rv = create(0x02, kAtrFileRecord)) != CKR_OK) return rv;
  if ((rv = UpdateBinary(0x2F01, 0, atr + 2, atrLen - 2)) != CKR_OK) return rv;

  const uint16_t appSize = static_cast<uint16_t>(plan.containers * kContainerSpace + kApplicationBase);
  if ((rv = create(0x01, ApplicationRecord(appSize, keys.creation))) != CKR_OK) return rv;
  if ((rv = create(0x02, kFdFdRecord)) != CKR_OK) return rv;
  for (uint8_t i = 0; i < plan.containers; ++i) {
    uint8_t reference = 0;
    KeyReference(i, &reference);
    if ((rv = install(reference, kKeyRecordA)) != CKR_OK) return rv;
    if ((rv = install(reference, kKeyRecordB)) != CKR_OK) return rv;
  }
  if ((rv = install(0x00, KeyRecord({0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00}, keys.transport))) != CKR_OK) {
    return rv;
  }
  if ((rv = install(0x0A, KeyRecord({0x00, 0x10, 0x30, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, keys.transport))) != CKR_OK) {
    return rv;
  }
  if ((rv = install(0x0B, KeyRecord({0x00, 0x20, 0x31, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, Record(32, 0x00)))) !=
      CKR_OK) {
    return rv;
  }
  if ((rv = install(0x00, PinRecord(0x04, 0x38, plan.userTries, plan.userDigest))) != CKR_OK) return rv;
  if ((rv = install(0x01, PinRecord(0x08, 0xC0, plan.soTries, plan.soDigest))) != CKR_OK) return rv;

  // The object store's three files: header (cleared), public and private area.
  const uint16_t headerFile = GetFileId(0);
  if ((rv = create(0x02, FileRecord(headerFile, kHeaderFileSize, 0x10, 0x10))) != CKR_OK) return rv;
  unsigned char block[kHeaderFileSize] = {};
  if ((rv = UpdateBinary(headerFile, 0, block, sizeof block)) != CKR_OK) return rv;
  if ((rv = create(0x02, FileRecord(GetFileId(1), plan.publicSize, 0x10, 0x10))) != CKR_OK) return rv;
  if ((rv = create(0x02, FileRecord(GetFileId(2), plan.privateSize, 0x34, 0x34))) != CKR_OK) return rv;

  // The versions the header reports come from the card's answer to reset.
  const unsigned char version = atr[7];
  header->bytes[QmfsHeader::kHardwareVersion] = version >> 4;
  header->bytes[QmfsHeader::kHardwareVersion + 1] = version & 0x0F;
  header->bytes[QmfsHeader::kFirmwareVersion] = version >> 4;
  header->bytes[QmfsHeader::kFirmwareVersion + 1] = version & 0x0F;
  std::memcpy(block, header->bytes, QmfsHeader::kSize);
  if ((rv = SelectFile(headerFile)) != CKR_OK) return rv;
  return UpdateBinary(headerFile, 0, block, sizeof block);
}
