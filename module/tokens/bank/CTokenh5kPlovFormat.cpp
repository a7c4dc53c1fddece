// Formatting and erasing the bank token. The token keeps its own file system: formatting
// sets the initial user PIN and records the token's serial number in the store's header
// file; erasing wipes the file system under a MAC.
#include <cstring>
#include <vector>

#include "core/FormatTokenParams.h"
#include "core/QmfsHeader.h"
#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/KeySetting.h"
#include "tokens/StatusWords.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

constexpr uint64_t kDefaultStoreType = 0x20001;
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kHeaderFile = 0xA001;
constexpr unsigned long kHeaderSerial = 58;
constexpr unsigned long kInfoSerial = 16;
constexpr unsigned long kSerialSize = 16;
constexpr unsigned long kHeaderFileSize = 474;
constexpr unsigned char kApplicationName[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A',  'R',
                                                'K', '-', 'Q', 'M', 'P', 'K', 0x00, 0x00};
constexpr unsigned char kMasterFileId[2] = {0x3F, 0x00};

// The 8-byte erase key from the settings.
bool LoadEraseKey(std::vector<uint8_t>* key) { return LoadKeySetting("banktoken", "erase_mac_key", 8, key); }

}  // namespace

CK_RV CTokenh5kPlov::FormatToken(FormatTokenParams* params, QmfsHeader* header, int) {
  if (params == nullptr) return CKR_ARGUMENTS_BAD;
  uint64_t storeType = 0;
  std::memcpy(&storeType, params->bytes + FormatTokenParams::kStoreType, sizeof storeType);
  if (storeType == 0) {
    storeType = kDefaultStoreType;
    std::memcpy(params->bytes + FormatTokenParams::kStoreType, &storeType, sizeof storeType);
  }
  CK_RV rv = SetUserPin(params, 0);
  // The token may have made itself a new key with its new PIN: it is read again.
  devicePublicKey_.clear();
  if (rv != CKR_OK) return rv;

  SelectFile(kMasterFile);
  SelectAid(kApplicationName, sizeof kApplicationName);
  rv = ReadDevicePublicKey();
  if (rv != CKR_OK) return rv;
  rv = SelectFile(kHeaderFile);
  if (rv != CKR_OK) return rv;
  unsigned char info[32];
  uint16_t sw = 0;
  if (ReadDeviceInformation(info, &sw) != CKR_OK) return CKR_DEVICE_ERROR;
  if (header == nullptr) return UpdateBinary(kHeaderFile, kHeaderSerial, info + kInfoSerial, kSerialSize);
  // The store's header goes to the token too (its record, then empty directories), with
  // the token's serial number in its place: a format that left the header file as it was
  // would not outlive the processes that saw it.
  std::vector<unsigned char> file(kHeaderFileSize, 0x00);
  std::memcpy(file.data(), header->bytes, QmfsHeader::kSize);
  std::memcpy(file.data() + kHeaderSerial, info + kInfoSerial, kSerialSize);
  return UpdateBinary(kHeaderFile, 0, file.data(), file.size());
}

CK_RV CTokenh5kPlov::EraseFileSystem(const unsigned char*, unsigned long) {
  const uint16_t selected = Send(ApduCommand(0x00, 0xA4, 0x00, 0x00, sizeof kMasterFileId, kMasterFileId, 0));
  if (selected == kSwVendorRefused) return CKR_VENDOR_6F87;
  std::vector<uint8_t> key;
  if (!LoadEraseKey(&key)) return CKR_GENERAL_ERROR;
  WipeOnExit wipeKey(key);
  const ApduCommand erase(0x84, 0xEE, 0x00, 0x00, sizeof kMasterFileId, kMasterFileId, 2);
  const uint16_t sw = SendApdu(erase, nullptr, nullptr, key.data(), key.size(), kSmMac, kCommandTimeoutMs);
  return MapStatusWord(sw, {}, CKR_GENERAL_ERROR);
}
