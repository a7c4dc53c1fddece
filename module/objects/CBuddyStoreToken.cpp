// The store's token: the token information and header fields, C_InitToken, and the
// file system laid out from a format parameter block.

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/CopyPadded.h"
#include "core/FormatTokenParams.h"
#include "core/ModuleConfig.h"
#include "core/VendorDefs.h"
#include "crypto/SecureWipe.h"
#include "objects/CBuddyStore.h"
#include "objects/CStoreOwner.h"
#include "objects/StoreChange.h"
#include "objects/StoreDirectory.h"
#include "platform/ByteUtils.h"
#include "platform/Settings.h"
#include "tokens/CTokenBase.h"

namespace {

constexpr CK_ULONG kSm2KeyPairKind = 0x10009;
constexpr uint32_t kPinToBeChangedFlags = CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_TO_BE_CHANGED;
constexpr size_t kInitialUserPinSize = 16;

}  // namespace

// --- Token information and header fields ---------------------------------------------------------------

void CBuddyStore::BuildTokenInfo(bool askToken) {
  CK_TOKEN_INFO info{};
  CK_FLAGS flags = 0;
  if (askToken && token_ != nullptr) {
    PinStatusRecord status{};
    token_->GetPinStatus(&status);
    flags = status.flags | (header_.Flags() & kPinToBeChangedFlags);
  }
  flags |= header_.Flags() | CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
  if (header_.PublicAreaSize() == 0 || header_.PrivateAreaSize() == 0) flags = 0;

  std::memcpy(info.label, header_.bytes + QmfsHeader::kLabel, sizeof info.label);
  CopyPadded(info.manufacturerID, GetModuleConfig().slotManufacturer, sizeof info.manufacturerID);
  std::memcpy(info.model, header_.bytes + QmfsHeader::kModel, sizeof info.model);
  std::memcpy(info.serialNumber, header_.bytes + QmfsHeader::kSerial, sizeof info.serialNumber);
  info.flags = flags;
  info.ulMaxPinLen = header_.U32(QmfsHeader::kMaxPinLength);
  info.ulMinPinLen = header_.U32(QmfsHeader::kMinPinLength);
  info.ulTotalPublicMemory = AreaCapacity(kPublicKind);
  info.ulFreePublicMemory = Area(kPublicKind).freeBytes;
  info.ulTotalPrivateMemory = AreaCapacity(kPrivateKind);
  info.ulFreePrivateMemory = Area(kPrivateKind).freeBytes;
  info.hardwareVersion = {header_.bytes[QmfsHeader::kHardwareVersion], header_.bytes[QmfsHeader::kHardwareVersion + 1]};
  info.firmwareVersion = {header_.bytes[QmfsHeader::kFirmwareVersion], header_.bytes[QmfsHeader::kFirmwareVersion + 1]};
  tokenInfo_ = info;
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  SyncView(kHeaderKind);
  BuildTokenInfo(true);
  if (tokenInfo_.flags == 0) return CKR_TOKEN_NOT_RECOGNIZED;
  *info = tokenInfo_;
  return CKR_OK;
}

// Changes the header record as one change of the store: the blocks show the new value
// once the token holds it, and a write that fails leaves the old one everywhere.
CK_RV CBuddyStore::ChangeHeader(const std::function<void(QmfsHeader&)>& change) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SyncView(kHeaderKind);
  if (!HeaderBlockUsable()) return CKR_TOKEN_NOT_RECOGNIZED;
  StoreChange edit(this, StoreChange::Rebuild::kAtTheNextLoad);
  if (!EnsureImage(kHeaderKind)) return CKR_CANT_LOCK;
  change(header_);
  std::memcpy(Bytes(kHeaderKind), header_.bytes, QmfsHeader::kSize);
  const CK_RV rv = edit.Commit();
  if (rv != CKR_OK) return rv;
  BuildTokenInfo(false);
  return CKR_OK;
}

CK_RV CBuddyStore::SetLabel(const char* label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return ChangeHeader([label](QmfsHeader& header) { header.SetLabel(label, strnlen(label, QmfsHeader::kLabelSize)); });
}

CK_RV CBuddyStore::SetTokenFlags(uint32_t flags) {
  return ChangeHeader([flags](QmfsHeader& header) { header.SetU32(QmfsHeader::kFlags, flags); });
}

CK_RV CBuddyStore::SetLoginTimeout(CK_ULONG milliseconds) {
  return ChangeHeader([milliseconds](QmfsHeader& header) {
    header.SetU32(QmfsHeader::kLoginTimeout, static_cast<uint32_t>(milliseconds));
  });
}

CK_RV CBuddyStore::GetLoginTimeout(CK_ULONG* milliseconds) const {
  if (milliseconds == nullptr) return CKR_ARGUMENTS_BAD;
  *milliseconds = header_.LoginTimeout();
  return CKR_OK;
}

uint8_t CBuddyStore::GetKeySpecCount(CK_ULONG kind) const {
  if (kind == 0) return header_.bytes[QmfsHeader::kRsaKeyPositions];
  if (kind == kSm2KeyPairKind) return header_.bytes[QmfsHeader::kSm2KeyPositions];
  return 0;
}

CK_RV CBuddyStore::StoreToken(CTokenBase** token) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = token_->CheckAppKind(CTokenBase::kAppStore);
  if (rv != CKR_OK) return rv;
  *token = token_;
  return CKR_OK;
}

CK_RV CBuddyStore::ReadRsaPublicKey(uint8_t keySpec, unsigned char* modulus, unsigned long* modulusLen,
                                    unsigned char* exponent, unsigned long* exponentLen, int flag) {
  CTokenBase* token = nullptr;
  const CK_RV rv = StoreToken(&token);
  if (rv != CKR_OK) return rv;
  return token->ReadRsaPublicKey(keySpec, modulus, modulusLen, exponent, exponentLen, flag);
}

CK_RV CBuddyStore::WriteRsaPublicKey(uint8_t keySpec, const unsigned char* modulus, CK_ULONG modulusLen,
                                     const unsigned char* exponent, CK_ULONG exponentLen) {
  CTokenBase* token = nullptr;
  const CK_RV rv = StoreToken(&token);
  if (rv != CKR_OK) return rv;
  return token->WriteRsaPublicKey(keySpec, modulus, modulusLen, exponent, exponentLen);
}

// --- Token initialisation ----------------------------------------------------------------------------------

namespace {

// The user PIN that C_InitToken gives the token comes from the settings file.
bool InitialUserPin(std::vector<uint8_t>* pin) {
  if (!Settings::Module().RequireHex("token", "initial_user_pin", pin)) return false;
  if (pin->size() == kInitialUserPinSize) return true;
  std::fprintf(stderr, "talmor: setting [token] initial_user_pin must hold %zu bytes\n", kInitialUserPinSize);
  SecureWipe(pin->data(), pin->size());
  return false;
}

// Wipes the PIN when the scope ends.
struct PinWiper {
  std::vector<uint8_t>& pin;
  ~PinWiper() { SecureWipe(pin.data(), pin.size()); }
};

}  // namespace

CK_RV CBuddyStore::InitToken(const unsigned char* soPin, CK_ULONG soPinLen, const char* label) {
  char newLabel[QmfsHeader::kLabelSize];
  std::memset(newLabel, ' ', sizeof newLabel);
  if (label != nullptr) std::memcpy(newLabel, label, strnlen(label, sizeof newLabel));
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  SyncView(kHeaderKind);
  if (tokenInfo_.flags == 0 || !HeaderBlockUsable()) return CKR_TOKEN_NOT_RECOGNIZED;
  std::vector<uint8_t> userPin;
  PinWiper wipeUserPin{userPin};
  if (!InitialUserPin(&userPin)) return CKR_GENERAL_ERROR;

  uint16_t sw = 0;
  CK_RV rv = token_->VerifyPin(true, CKU_SO, soPin, soPinLen, &sw);
  if (rv != CKR_OK) return rv;

  // One change: the new header record with both directories empty, every record freed
  // (and wiped once the token's directories no longer name it).
  rv = AttachArea(kPrivateKind);
  if (rv != CKR_OK) return rv;
  StoreChange change(this, StoreChange::Rebuild::kAtTheNextLoad);
  for (int kind : {kPublicKind, kPrivateKind}) {
    if (!EnsureImage(kind)) return CKR_CANT_LOCK;
    const StoreDirectory directory(Bytes(0), kind);
    for (int i = 0; i < directory.Count(); ++i) {
      const StoreDirectory::Entry e = directory.Get(i);
      if (e.length == 0) continue;
      rv = FreeRecord(kind, e.offset);
      if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) return rv;  // invalid: an earlier entry's record
    }
  }
  header_.SetU32(QmfsHeader::kFlags, CKF_USER_PIN_TO_BE_CHANGED);
  header_.SetLabel(newLabel, sizeof newLabel);
  std::memcpy(Bytes(kHeaderKind), header_.bytes, QmfsHeader::kSize);
  rv = change.Commit();
  if (rv != CKR_OK) return rv;
  // No object of the slot is on the token any more.
  ObjectsToRebuild();
  BuildTokenInfo(false);
  rv = ZeroPrivateFile();
  if (rv != CKR_OK) return rv;
  return token_->InitPin(owner_ == nullptr ? nullptr : owner_->GetInitPinParam(), userPin.data(),
                         static_cast<unsigned long>(userPin.size()));
}

// The private records stay in the token's private file after the directory forgets
// them; they may hold keys, so the file is overwritten with zeros.
CK_RV CBuddyStore::ZeroPrivateFile() {
  const uint32_t size = AreaCapacity(kPrivateKind);
  if (size == 0) return CKR_OK;
  const std::vector<unsigned char> zeros(size, 0);
  const uint16_t fileId = FileId(token_, kPrivateKind);
  const CK_RV rv = token_->SelectFile(fileId);
  if (rv != CKR_OK) return rv;
  return token_->UpdateBinary(fileId, 0, zeros.data(), size);
}

// --- Formatting -------------------------------------------------------------------------------------------

namespace {

// Whether the token's customer code (header bytes 6 to 9) passes the block's check mode.
bool CustomerCodeAccepted(const QmfsHeader& header, uint8_t mode) {
  const uint8_t* code = header.bytes + QmfsHeader::kCustomerCode;
  const uint8_t* own = GetModuleConfig().customerCode;
  switch (mode) {
    case 1:
      return code[2] == own[2] && code[3] == own[3];
    case 2:
      return code[1] == own[1];
    case 3:
      return true;
    default:
      return std::memcmp(code, own, 4) == 0;
  }
}

// A header the store can mirror: both areas present, addressable with 16-bit offsets
// and, with the header file, inside what the shared segment keeps for one slot.
bool LayoutFits(const QmfsHeader& header) {
  const uint64_t publicSize = header.PublicAreaSize();
  const uint64_t privateSize = header.PrivateAreaSize();
  return publicSize != 0 && privateSize != 0 && publicSize <= 0xFFFF && privateSize <= 0xFFFF &&
         StoreDirectory::kHeaderFileSize + publicSize + privateSize <= CShareMemory::kMaxAreaData;
}

}  // namespace

CK_RV CBuddyStore::BuildHeader(const FormatTokenParams* params, QmfsHeader* header) {
  if (params == nullptr || header == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const ModuleConfig& config = GetModuleConfig();
  std::memset(header->bytes, 0, sizeof header->bytes);
  std::memcpy(header->bytes + QmfsHeader::kTag, "QMFS", 4);
  header->bytes[QmfsHeader::kVersionHigh] = static_cast<uint8_t>(config.formatVersion >> 8);
  header->bytes[QmfsHeader::kVersionLow] = static_cast<uint8_t>(config.formatVersion);
  std::memcpy(header->bytes + QmfsHeader::kCustomerCode, config.customerCode, 4);
  const char* label = params->Pointer(FormatTokenParams::kLabelPointer);
  header->SetLabel(label, label == nullptr ? 0 : strnlen(label, QmfsHeader::kLabelSize));
  header->SetPaddedText(QmfsHeader::kModel, QmfsHeader::kModelSize, config.tokenModel,
                        strnlen(config.tokenModel, QmfsHeader::kModelSize));
  header->SetU32(QmfsHeader::kMaxPinLength, config.userPinMaxLength);
  header->SetU32(QmfsHeader::kMinPinLength, config.userPinMinLength);
  header->SetU32(QmfsHeader::kPublicAreaSize, params->U32(FormatTokenParams::kPublicAreaSize));
  header->SetU32(QmfsHeader::kPrivateAreaSize, params->U32(FormatTokenParams::kPrivateAreaSize));
  header->bytes[QmfsHeader::kPublicEntries] = StoreDirectory::kPublicEntries;
  header->bytes[QmfsHeader::kPrivateEntries] = StoreDirectory::kPrivateEntries;
  header->bytes[QmfsHeader::kRsaKeyPositions] = params->bytes[FormatTokenParams::kRsaKeyPositions];
  header->bytes[QmfsHeader::kSm2KeyPositions] = params->bytes[FormatTokenParams::kSm2KeyPositions];
  std::memcpy(header->bytes + QmfsHeader::kLoginTimeout, params->bytes + FormatTokenParams::kLoginTimeout, 4);
  const uint8_t versions[4] = {1, 0, 1, 0};
  std::memcpy(header->bytes + QmfsHeader::kHardwareVersion, versions, sizeof versions);

  unsigned char serial[8] = {};
  const CK_RV rv = token_->GetSerialNumber(serial);
  if (rv != CKR_OK) return rv;
  char hex[2 * sizeof serial + 1];
  int hexLen = sizeof hex;
  if (!BytesToHex(serial, sizeof serial, hex, &hexLen)) return CKR_ARGUMENTS_BAD;
  std::memcpy(header->bytes + QmfsHeader::kSerial, hex, QmfsHeader::kSerialSize);
  return CKR_OK;
}

// Formats the token with a header built from the parameter block. Everything the token
// and the blocks will need is checked before the token is asked to erase anything.
CK_RV CBuddyStore::InitFileSystem(FormatTokenParams* params) {
  if (params == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  FormatTokenParams block = *params;
  if (block.Version() < 0x101) return CKR_ARGUMENTS_BAD;
  QmfsHeader header{};
  CK_RV rv = BuildHeader(&block, &header);
  if (rv != CKR_OK) return rv;
  int customerCode = -1;
  token_->GetCustomerCode(&customerCode);
  std::memcpy(header.bytes + QmfsHeader::kCustomerCode, &customerCode, 4);
  if (!CustomerCodeAccepted(header, block.bytes[FormatTokenParams::kCustomerCodeMode])) return CKR_ARGUMENTS_BAD;
  if (!LayoutFits(header)) return CKR_ARGUMENTS_BAD;

  rv = token_->FormatToken(&block, &header, customerCode);
  if (rv != CKR_OK) return rv;
  header_ = header;

  // Blocks sized for an earlier layout cannot take this one; they and the blocks after
  // them (whose places depend on their sizes) are cleared and made anew.
  const unsigned long sizes[3] = {StoreDirectory::kHeaderFileSize, AreaBlockSize(kPublicKind),
                                  AreaBlockSize(kPrivateKind)};
  int firstMismatch = 3;
  for (int i = 0; i < 3; ++i) {
    if (!blocks_[i].IsAttached()) blocks_[i].Open(StoreSegmentName(i), false);
    if (firstMismatch == 3 && blocks_[i].IsAttached() && blocks_[i].GetSize() != sizes[i]) firstMismatch = i;
  }
  for (int i = 2; i >= firstMismatch; --i) {
    if (!blocks_[i].IsAttached()) continue;
    ScopedLock<CShareMemory> held;
    if (LockBlock(i, held) != CKR_OK) return CKR_CANT_LOCK;
    blocks_[i].Clear();
  }
  for (int i = 0; i < 3; ++i) {
    CShareMemory& target = blocks_[i];
    if (!target.IsAttached() && target.Create(StoreSegmentName(i), sizes[i], false) != kIpcOk) return CKR_HOST_MEMORY;
    ScopedLock<CShareMemory> held(target);
    if (held.Result() != kIpcOk) return CKR_CANT_LOCK;
    std::memset(target.GetData(), 0, target.GetSize());
    if (i == 0) {
      std::memcpy(target.GetData(), header.bytes, QmfsHeader::kSize);
      // Whatever change was cut short on the old file system is gone with it.
      target.SetWriterMark(0);
    }
    seen_[i] = 0;
  }

  // Nothing of the old store survives: the next object load rebuilds both areas.
  ResetViews();
  for (AreaView& area : areas_) area.reload = true;
  if (owner_ != nullptr) owner_->Logout();
  LoadPublic(true);
  LoadPrivate();
  return CKR_OK;
}
