#include "slots/CSlot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/CopyPadded.h"
#include "core/DeviceCodes.h"
#include "core/FormatTokenParams.h"
#include "core/ModuleConfig.h"
#include "crypto/RandomBytes.h"
#include "crypto/SecureWipe.h"
#include "objects/CBuddyStore.h"
#include "objects/CDESKeyObj.h"
#include "objects/CP11ObjBase.h"
#include "platform/ByteUtils.h"
#include "platform/ClockTime.h"
#include "platform/Settings.h"
#include "slots/SlotEventNotice.h"
#include "slots/SlotHost.h"
#include "tokens/TokenDrivers.h"
#include "tokens/TokenTransactionGuard.h"

namespace {

// A device that may need a moment after it appeared is opened up to this many times.
constexpr int kOpenAttempts = 6;
// Size of a remembered PIN in the shared slot table.
constexpr size_t kRememberedPinSize = 31;

std::mutex g_seamLock;
CSlot::DriverFactory g_driverFactory;
CSlot::StoreFactory g_storeFactory;
CSlot::Clock g_clock;

CSlot::DriverFactory CurrentDriverFactory() {
  std::lock_guard<std::mutex> hold(g_seamLock);
  return g_driverFactory ? g_driverFactory : CSlot::DriverFactory(&CSlot::MakeModuleDriver);
}

time_t Now() {
  CSlot::Clock clock;
  {
    std::lock_guard<std::mutex> hold(g_seamLock);
    clock = g_clock;
  }
  return clock ? clock() : time(nullptr);
}

// These devices may take a moment to answer after they appeared.
bool RetriesOpen(unsigned long deviceCode) {
  return deviceCode == kDeviceUsb0701 || deviceCode == kDeviceHidToken || deviceCode == kDeviceUnlisted ||
         deviceCode == kDevice5815Pcsc;
}

}  // namespace

CSlot::CSlot(SlotHost* host, CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess,
             const std::string& ipcBase)
    : ipcBase_(ipcBase.empty() ? IpcBaseName() : ipcBase), host_(host), slotId_(slotId), firstProcess_(firstProcess) {
  Initialize(slotId, readerName, firstProcess);
  // A key of the slot's own for its encrypted PIN block; drawn again at the first store
  // should the system's source fail now.
  pinBlockKeyDrawn_ = genrate_random_bytes(pinBlockKey_, sizeof pinBlockKey_) == sizeof pinBlockKey_;
}

CSlot::~CSlot() {
  WipeEncryptedPinBlock();
  SecureWipe(pinBlockKey_, sizeof pinBlockKey_);
  DropAllObjects();
  store_.reset();
  DeleteToken();
}

void CSlot::SetDriverFactory(DriverFactory factory) {
  std::lock_guard<std::mutex> hold(g_seamLock);
  g_driverFactory = std::move(factory);
}

std::unique_ptr<CTokenBase> CSlot::MakeModuleDriver(CSlot* slot, const std::string& devicePath,
                                                    unsigned long deviceCode, bool firstProcess) {
  return MakeTokenDriver(slot, devicePath, deviceCode, firstProcess);
}

void CSlot::SetStoreFactory(StoreFactory factory) {
  std::lock_guard<std::mutex> hold(g_seamLock);
  g_storeFactory = std::move(factory);
}

std::unique_ptr<CStoreBase> CSlot::MakeStore(bool firstProcess) {
  StoreFactory factory;
  {
    std::lock_guard<std::mutex> hold(g_seamLock);
    factory = g_storeFactory;
  }
  if (factory) return factory(token_.get(), this, firstProcess, ipcBase_);
  return std::make_unique<CBuddyStore>(token_.get(), this, firstProcess, ipcBase_);
}

void CSlot::SetClock(Clock clock) {
  std::lock_guard<std::mutex> hold(g_seamLock);
  g_clock = std::move(clock);
}

// --- Connection -----------------------------------------------------------------------------

void CSlot::Initialize(CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess) {
  {
    std::lock_guard<std::mutex> hold(textLock_);
    readerName_ = readerName;
  }
  slotId_ = slotId;
  firstProcess_ = firstProcess;
  tokenPresent_ = false;
  recognized_ = false;
  storePending_ = false;
  loginState_ = kNobodyLoggedIn;
  idleTimerRunning_ = false;
  idleTimerStart_ = Now();
  nextSessionHandle_ = kFirstSessionObjectHandle;
  fileSystemKind_ = 0;
  if (store_ || token_) {
    // Only a slot without a token is reset; anything still attached goes under the lock.
    ReleaseHold held(*this);
    if (held.Held()) {
      store_.reset();
      DeleteToken();
    }
  }
  ResetSlotInfo();
}

void CSlot::ResetSlotInfo() {
  std::lock_guard<std::mutex> hold(textLock_);
  slotInfo_ = CK_SLOT_INFO{};
  // A reader name longer than the field leaves it empty.
  CopyPadded(slotInfo_.slotDescription, readerName_.c_str(), sizeof slotInfo_.slotDescription);
  CopyPadded(slotInfo_.manufacturerID, GetModuleConfig().slotManufacturer, sizeof slotInfo_.manufacturerID);
  slotInfo_.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  slotInfo_.hardwareVersion = {1, 0};
  slotInfo_.firmwareVersion = {1, 0};
}

std::string CSlot::MutexName() const {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "_slot_%d_mtx", static_cast<int>(slotId_.load()));
  return ipcBase_ + suffix;
}

void CSlot::DeleteToken() {
  if (!token_) return;
  token_->EndTransaction();
  token_.reset();
}

CK_RV CSlot::Connect(const std::string& devicePath, unsigned long deviceCode) {
  const bool retry = failedConnects_ > 0 && devicePath == GetDevicePath() && !devicePath.empty();
  lastConnect_ = std::chrono::steady_clock::now();
  const CK_RV rv = ConnectOnce(devicePath, deviceCode);
  if (rv == CKR_OK || devicePath.empty()) {
    failedConnects_ = 0;
  } else {
    failedConnects_ = retry ? failedConnects_ + 1 : 1;
  }
  return rv;
}

void CSlot::RetryFailedConnect() {
  if (failedConnects_ == 0 || failedConnects_ > kConnectRetries || !tokenPresent_) return;
  if (std::chrono::steady_clock::now() - lastConnect_ < std::chrono::milliseconds(kConnectRetryMs)) return;
  // A device that another process found gone is this process's to mirror, not to retry.
  if (!IsAttachmentCurrent()) return;
  Connect(GetDevicePath(), deviceCode_);
}

CK_RV CSlot::ConnectOnce(const std::string& devicePath, unsigned long deviceCode) {
  ++attachment_;
  tokenPresent_ = false;
  recognized_ = false;
  storePending_ = true;
  {
    std::lock_guard<std::mutex> hold(textLock_);
    devicePath_ = devicePath;
  }
  deviceCode_ = deviceCode;

  if (!mutex_) {
    // The object stays even when the mutex cannot be had: a later connect then fails
    // to lock it.
    mutex_ = std::make_unique<CProcessMutex>();
    if (mutex_->OpenOrCreate(MutexName()) != kIpcOk) return CKR_CANT_LOCK;
  }
  // A slot with nothing to let go of and no device to attach touches nothing the lock
  // guards: it does not wait for the process that holds it (which may be stuck in an
  // exchange with a reader that stopped answering).
  if (devicePath.empty() && !store_ && !token_) return CKR_OK;
  const unsigned long locked = LockMutexes(lockWaitMs_);
  if (locked == kIpcTimedOut) return CKR_DEVICE_ERROR;
  if (locked != kIpcOk) return locked;
  // Only the mutexes are taken (there is no token yet whose transaction would begin), but
  // they are let go through Unlock, which also ends the transaction of the token attached
  // below.
  ScopedLock<CSlot> release(this, std::adopt_lock);

  // A token that was never disconnected is let go of before another is attached.
  if (store_ || token_) {
    store_.reset();
    DropAllObjects();
    DeleteToken();
  }
  if (devicePath.empty()) return CKR_OK;
  tokenPresent_ = true;
  token_ = CurrentDriverFactory()(this, devicePath, deviceCode, firstProcess_);
  if (!token_) return CKR_HOST_MEMORY;
  // The token learns how many key positions it has from its file-system header.
  token_->SetKeyPositionSource([this](CK_ULONG kind) -> uint8_t { return store_ ? store_->GetKeySpecCount(kind) : 0; });

  CK_RV rv = token_->OpenDevice();
  for (int attempt = 1; rv != CKR_OK && RetriesOpen(deviceCode) && attempt < kOpenAttempts; ++attempt) {
    rv = token_->OpenDevice();
  }
  if (rv != CKR_OK) {
    DeleteToken();
    return CKR_DEVICE_ERROR;
  }
  // Another card than the one the other processes attached (put in while the service did
  // not look): nothing of theirs is taken for it, and it is reported anew.
  const std::array<uint8_t, 8> serial = GetCardSerial();
  const std::array<uint8_t, 8> unknown{};
  if (expectedSerial_ != unknown && serial != unknown && serial != expectedSerial_) {
    DeleteToken();
    OnDeviceLost();
    return CKR_DEVICE_REMOVED;
  }
  TokenTransactionGuard transaction(token_.get());
  rv = transaction.Result();
  if (rv != CKR_OK) {
    DeleteToken();
    return rv;
  }

  int customerCode = 0;
  if (token_->GetCustomerCode(&customerCode) == CKR_OK) {
    storePending_ = false;
    recognized_ = std::memcmp(&customerCode, GetModuleConfig().customerCode, sizeof customerCode) == 0;
  }

  storePending_ = true;
  fileSystemKind_ = ProbeApplication(deviceCode);
  if (fileSystemKind_ != CTokenBase::kAppStore) {
    recognized_ = false;
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  store_ = MakeStore(firstProcess_);
  rv = store_->Load();
  if (rv != CKR_OK) {
    recognized_ = false;
    return rv;
  }
  store_->PostLoad();
  storePending_ = false;
  return CKR_OK;
}

uint64_t CSlot::ProbeApplication(unsigned long deviceCode) {
  return token_ ? token_->ProbeApplication(deviceCode) : CTokenBase::kAppNone;
}

void CSlot::Disconnect(bool removed) { DisconnectAs(removed, removed); }

void CSlot::DisconnectAs(bool removed, bool clearShared) {
  // The sessions of the token that goes end here, whether or not the slot can be had.
  ++attachment_;
  failedConnects_ = 0;
  ReleaseHold held(*this);
  if (removed) tokenPresent_ = false;
  recognized_ = false;
  if (!held.Held()) {
    // The login goes with the token all the same, as soon as the slot is free.
    LogoutWhenFree();
    WipeEncryptedPinBlock();
    return;
  }
  if (store_) {
    // The token is gone: nobody may work from its blocks any more.
    if (clearShared) store_->ClearSegments();
    store_.reset();
  }
  DropAllObjects();
  loginState_ = kNobodyLoggedIn;
  WipeEncryptedPinBlock();
  // The driver goes while the slot is still held, so no other thread finds it half gone.
  DeleteToken();
  {
    std::lock_guard<std::mutex> hold(textLock_);
    devicePath_.clear();
  }
}

// --- Locking ------------------------------------------------------------------------------------

CSlot::ReleaseHold::ReleaseHold(CSlot& slot) : slot_(slot) {
  const unsigned waitMs = slot_.lockWaitMs_;
  threads_ = slot_.threadLock_.LockWithin(waitMs);
  named_ = threads_ && slot_.mutex_ && slot_.mutex_->LockWithin(waitMs) == kIpcOk;
}

CSlot::ReleaseHold::~ReleaseHold() {
  if (named_) slot_.mutex_->Unlock();
  if (threads_) slot_.threadLock_.Unlock();
}

unsigned CSlot::LockWaitMs() {
  const unsigned long ms = Settings::Module().UnsignedOr("slots", "lock_wait_ms", kDefaultLockWaitMs);
  return static_cast<unsigned>(std::min<unsigned long>(ms, std::numeric_limits<unsigned>::max()));
}

unsigned long CSlot::LockMutexes(unsigned waitMs) {
  // The clock is read only when another thread holds the slot: a free slot, what nearly
  // every call finds, costs no more than the locks themselves.
  unsigned namedWaitMs = waitMs;
  if (!threadLock_.TryLock()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!threadLock_.LockWithin(waitMs)) return kIpcTimedOut;
    namedWaitMs = MsLeftUntil(deadline);
  }
  const unsigned long locked = mutex_ ? mutex_->LockWithin(namedWaitMs) : kIpcNotOpen;
  if (locked != kIpcOk) threadLock_.Unlock();
  return locked;
}

bool CSlot::IsFreeWithin(unsigned ms) {
  if (!threadLock_.LockWithin(ms)) return false;
  threadLock_.Unlock();
  return true;
}

CK_RV CSlot::Lock() { return LockWithin(lockWaitMs_); }

CK_RV CSlot::LockWithin(unsigned waitMs) {
  const unsigned long locked = LockMutexes(waitMs);
  if (locked == kIpcTimedOut) return CKR_DEVICE_ERROR;
  if (locked != kIpcOk) return CKR_CANT_LOCK;
  if (logoutPending_.exchange(false)) Logout();
  if (!tokenPresent_) return CKR_OK;
  if (token_) token_->BeginSlotTransaction();
  // A process that died in the middle of a change may have left the store's blocks
  // behind the token; this one sets them right before anything reads or changes them.
  if (store_) store_->RecoverInterruptedChange();
  if (CheckLoginTimeout() == kLoginExpired && tokenPresent_) {
    Logout();
    // An idle session must not come back through the remembered login either.
    ClearEncryptedPin();
  } else {
    RestartIdleTimer();
  }
  return CKR_OK;
}

void CSlot::Unlock() {
  if (token_) token_->EndSlotTransaction();
  RestartIdleTimer();
  if (mutex_) mutex_->Unlock();
  threadLock_.Unlock();
}

CK_ULONG CSlot::LoginTimeoutMs() const {
  CK_ULONG milliseconds = 0;
  if (!store_ || store_->GetLoginTimeout(&milliseconds) != CKR_OK) return 0;
  return milliseconds;
}

int CSlot::CheckLoginTimeout() {
  if (!store_ || !token_) return kNoIdleLogout;
  const CK_ULONG timeout = LoginTimeoutMs();
  if (timeout == 0 || !idleTimerRunning_) return kNoIdleLogout;
  // The time-out counts in whole seconds, and only more than it is too long.
  const double idle = difftime(Now(), idleTimerStart_);
  if (idle > static_cast<double>(timeout / 1000) || IsLoggedOut()) return kLoginExpired;
  return kLoginValid;
}

int CSlot::RestartIdleTimer() {
  if (!store_) return 1;
  if (IsLoggedOut()) {
    idleTimerRunning_ = false;
    return 1;
  }
  if (LoginTimeoutMs() != 0) {
    idleTimerStart_ = Now();
    idleTimerRunning_ = true;
  }
  return 1;
}

CK_RV CSlot::Logout() {
  loginState_ = kNobodyLoggedIn;
  if (token_) token_->ForgetPinDigest();
  if (store_) store_->InvalidatePrivate();
  RestartIdleTimer();
  return CKR_OK;
}

// --- Login -----------------------------------------------------------------------------------------

CK_RV CSlot::Login(CK_USER_TYPE userType, const unsigned char* pin, CK_ULONG pinLen) {
  return LoginAs(userType, pin, pinLen, true);
}

CK_RV CSlot::SetLoggedIn(CK_USER_TYPE userType) { return LoginAs(userType, nullptr, 0, false); }

CK_RV CSlot::LoginAs(CK_USER_TYPE userType, const unsigned char* pin, CK_ULONG pinLen, bool verifyOnToken) {
  if (!store_ || !token_) return CKR_TOKEN_NOT_RECOGNIZED;
  if (verifyOnToken) {
    // Without token information every limit is 0.
    CK_TOKEN_INFO info{};
    store_->GetTokenInfo(&info);
    if (pinLen > info.ulMaxPinLen || pinLen < info.ulMinPinLen) return CKR_PIN_LEN_RANGE;
  }
  const bool user = userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC;
  if (!user && userType != CKU_SO) return CKR_ARGUMENTS_BAD;

  uint16_t sw = 0;
  const CK_RV rv = verifyOnToken ? token_->VerifyPin(true, user ? CKU_USER : CKU_SO, pin, pinLen, &sw) : CKR_OK;
  MergePinFlags(rv, user ? CKU_USER : CKU_SO);
  if (rv != CKR_OK) return rv;
  if (!user) {
    loginState_ = kSoLoggedIn;
    RestartIdleTimer();
    return CKR_OK;
  }
  // A context-specific login confirms the user without changing who is logged in.
  if (userType == CKU_USER) {
    loginState_ = kUserLoggedIn;
    RestartIdleTimer();
  }
  return store_->Reload(false);
}

namespace {

CK_FLAGS PinBitsOf(CK_USER_TYPE userType) {
  if (userType == CKU_SO) return CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
  return CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
}

}  // namespace

// The token's PIN state goes into the token information: a success clears the PIN's
// warning flags, a failure adds what the token reported.
void CSlot::MergePinFlags(CK_RV verifyResult, CK_USER_TYPE userType) {
  const uint64_t tokenFlags = token_->GetTokenFlags();
  CK_TOKEN_INFO info{};
  store_->GetTokenInfo(&info);
  const CK_FLAGS merged = verifyResult == CKR_OK ? (info.flags & ~PinBitsOf(userType))
                                                 : FlagsAfterPinFailure(info.flags, tokenFlags, verifyResult, userType);
  if (merged != info.flags) store_->SetTokenFlags(static_cast<uint32_t>(merged));
}

CK_FLAGS CSlot::FlagsAfterPinFailure(CK_FLAGS stored, CK_FLAGS token, CK_RV rv, CK_USER_TYPE userType) {
  if (rv != CKR_DEVICE_ERROR) return stored | token;
  const CK_FLAGS bits = PinBitsOf(userType);
  return (stored & ~bits) | (token & bits);
}

CK_RV CSlot::VerifyCachedPin() {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  unsigned char pin[kRememberedPinSize] = {};
  CK_ULONG pinLen = 0;
  if (host_ != nullptr) host_->GetCachedPin(slotId_, pin, &pinLen);
  // Nothing remembered is never sent: an empty PIN would only use up one of the tries.
  if (pinLen == 0 || pinLen > sizeof pin) {
    SecureWipe(pin, sizeof pin);
    return CKR_USER_NOT_LOGGED_IN;
  }
  uint16_t sw = 0;
  const CK_RV rv = token_->VerifyPin(true, CKU_USER, pin, pinLen, &sw);
  SecureWipe(pin, sizeof pin);
  // A PIN the token refuses is not offered again.
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) ClearEncryptedPin();
  return rv;
}

void CSlot::ClearEncryptedPin() {
  if (host_ != nullptr) host_->ClearCachedPin(slotId_);
  WipeEncryptedPinBlock();
  if (token_) token_->ForgetPinDigest();
}

// --- PIN changes ------------------------------------------------------------------------------------

CK_RV CSlot::ChangePin(CK_USER_TYPE userType, const unsigned char* oldPin, CK_ULONG oldLen,
                       const unsigned char* newPin, CK_ULONG newLen) {
  if (!store_ || !token_) return CKR_TOKEN_NOT_RECOGNIZED;
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) return CKR_ARGUMENTS_BAD;
  if ((oldPin == nullptr && oldLen != 0) || (newPin == nullptr && newLen != 0)) return CKR_ARGUMENTS_BAD;
  // Without token information every limit is 0.
  CK_TOKEN_INFO info{};
  store_->GetTokenInfo(&info);
  auto fits = [&info](CK_ULONG length) { return length >= info.ulMinPinLen && length <= info.ulMaxPinLen; };
  if (!fits(oldLen) || !fits(newLen)) return CKR_PIN_LEN_RANGE;
  // The token knows the user's PIN and the SO's: a context-specific user is the user.
  const CK_USER_TYPE owner = userType == CKU_SO ? CKU_SO : CKU_USER;
  uint16_t sw = 0;
  const CK_RV rv = token_->ChangePin(owner, oldPin, oldLen, newPin, newLen, &sw);
  // An answer that did not say what the card did may hide a change the card made.
  if (rv == CKR_DEVICE_ERROR) ClearEncryptedPin();
  if (rv != CKR_OK) return rv;
  ClearEncryptedPin();
  PostSlotEvent(kSlotEventPinChanged, 0);
  if (store_->GetTokenInfo(&info) == CKR_OK) {
    store_->SetTokenFlags(static_cast<uint32_t>(FlagsAfterPinChange(info.flags, owner)));
  }
  return Login(userType, newPin, newLen);
}

CK_FLAGS CSlot::FlagsAfterPinChange(CK_FLAGS flags, CK_USER_TYPE userType) {
  // Only the changed PIN's warnings go: the other PIN's state is still what it was.
  if (userType == CKU_SO) {
    flags &= ~CK_FLAGS(CKF_SO_PIN_TO_BE_CHANGED | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED);
    return flags | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
  }
  flags &= ~CK_FLAGS(CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                     CKF_USER_PIN_LOCKED);
  return flags | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
}

bool CSlot::IsPinLengthValid(CK_USER_TYPE, CK_ULONG length) {
  if (!store_) return false;
  CK_TOKEN_INFO info{};
  if (store_->GetTokenInfo(&info) != CKR_OK) return false;
  const CK_ULONG minimum = info.ulMinPinLen == 0 ? 4 : info.ulMinPinLen;
  const CK_ULONG maximum = info.ulMaxPinLen == 0 ? 8 : info.ulMaxPinLen;
  return length >= minimum && length <= maximum;
}

CK_RV CSlot::ReservedQuery() { return token_ ? token_->ReservedQueryOp() : CKR_TOKEN_NOT_PRESENT; }

// --- The encrypted PIN block ---------------------------------------------------------------------------

CK_RV CSlot::StoreEncryptedPin(const unsigned char* pin, CK_ULONG length) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  if (length == 0 || length > kPinBlockSize) return CKR_PIN_LEN_RANGE;
  // The block ends the PIN at its first zero byte: such a PIN would come back shorter.
  if (std::memchr(pin, 0, length) != nullptr) return CKR_PIN_INVALID;
  std::lock_guard<std::mutex> hold(pinBlockLock_);
  if (!pinBlockKeyDrawn_) {
    pinBlockKeyDrawn_ = genrate_random_bytes(pinBlockKey_, sizeof pinBlockKey_) == sizeof pinBlockKey_;
    if (!pinBlockKeyDrawn_) return CKR_GENERAL_ERROR;
  }
  unsigned char block[kPinBlockSize] = {};
  std::memcpy(block, pin, length);
  SecretBytes encrypted(kPinBlockSize);
  CDESKeyObj des;
  des.SetKey(pinBlockKey_);
  des.EncryptECB(block, encrypted.data(), kPinBlockSize);
  SecureWipe(block, sizeof block);
  pinBlock_ = std::move(encrypted);
  return CKR_OK;
}

CK_RV CSlot::LoadEncryptedPin(unsigned char* out, CK_ULONG* length) {
  if (out == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> hold(pinBlockLock_);
  std::memset(out, 0, kPinBlockSize);
  *length = 0;
  if (pinBlock_.size() != kPinBlockSize) return CKR_OK;
  CDESKeyObj des;
  des.SetKey(pinBlockKey_);
  des.DecryptECB(pinBlock_.data(), out, kPinBlockSize);
  *length = strnlen(reinterpret_cast<const char*>(out), kPinBlockSize);
  return CKR_OK;
}

void CSlot::WipeEncryptedPinBlock() {
  std::lock_guard<std::mutex> hold(pinBlockLock_);
  SecureWipe(pinBlock_.data(), pinBlock_.size());
  pinBlock_.clear();
}

// --- Slot information and events ------------------------------------------------------------------

std::string CSlot::GetReaderName() const {
  std::lock_guard<std::mutex> hold(textLock_);
  return readerName_;
}

std::string CSlot::GetDevicePath() const {
  std::lock_guard<std::mutex> hold(textLock_);
  return devicePath_;
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* info) const {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  {
    std::lock_guard<std::mutex> hold(textLock_);
    *info = slotInfo_;
  }
  if (tokenPresent_) {
    info->flags |= CKF_TOKEN_PRESENT;
  } else {
    info->flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
  }
  return CKR_OK;
}

void CSlot::PostSlotEvent(CK_ULONG code, CK_ULONG extra) {
  SlotEventNotice notice(host_, slotId_, static_cast<uint32_t>(code), static_cast<uint32_t>(extra));
}

std::string CSlot::TokenLabel() {
  CK_TOKEN_INFO info;
  if (!token_ || !store_ || store_->GetTokenInfo(&info) != CKR_OK) return {};
  std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
  label = label.substr(0, label.find('\0'));
  label.erase(label.find_last_not_of(' ') + 1);
  return label;
}

void CSlot::RememberPin(const unsigned char* pin, CK_ULONG length) {
  if (host_ != nullptr) host_->SetCachedPin(slotId_, pin, length);
}

void CSlot::OnDeviceLost() {
  if (host_ != nullptr) host_->ReportStaleAttachment(slotId_, sharedAttachment_);
}

bool CSlot::IsAttachmentCurrent() const {
  return host_ == nullptr || host_->IsAttachmentCurrent(slotId_, sharedAttachment_);
}

std::array<uint8_t, 8> CSlot::GetCardSerial() const {
  std::array<uint8_t, 8> serial{};
  if (token_) token_->GetOpenedSerial(serial.data());
  return serial;
}

CK_ULONG CSlot::CountSessions() const { return host_ != nullptr ? host_->CountSessions(slotId_) : 0; }

// Events change the store and the login only with the slot held: an operation of this
// process that is running on the slot finishes first.
CK_RV CSlot::HandleEvent(const SlotEventRecord& record) {
  switch (record.eventCode) {
    case kSlotEventArrived:
      tokenPresent_ = true;
      return CKR_OK;
    case kSlotEventRemoved: {
      tokenPresent_ = false;
      // Waits for an operation of this process that runs on the slot.
      ScopedLock<CSlot> held(this);
      return held.Result();
    }
    case kSlotEventFormatBegin:
    case kSlotEventReformatBegin: {
      ScopedLock<CSlot> held(this);
      if (held.Result() != CKR_OK) return held.Result();
      if (store_) {
        store_->Detach();
        Logout();
        storePending_ = true;
      }
      return CKR_OK;
    }
    case kSlotEventFormatDone: {
      storePending_ = false;
      ScopedLock<CSlot> held(this);
      if (held.Result() != CKR_OK) return held.Result();
      Refresh();
      return CKR_OK;
    }
    case kSlotEventFormatFailed: {
      ScopedLock<CSlot> held(this);
      if (held.Result() != CKR_OK) return held.Result();
      Refresh();
      storePending_ = false;
      return CKR_OK;
    }
    case kSlotEventPinChanged:
    case kSlotEventPinLocked:
    case kSlotEventLoginFailed: {
      // A PIN changed or locked elsewhere makes the PIN this process keeps useless.
      if (record.eventCode != kSlotEventLoginFailed) WipeEncryptedPinBlock();
      ScopedLock<CSlot> held(this);
      if (held.Result() != CKR_OK) {
        LogoutWhenFree();
        return held.Result();
      }
      Logout();
      return CKR_OK;
    }
    default:
      return CKR_OK;
  }
}

CK_RV CSlot::Refresh() {
  if (!tokenPresent_ || !token_) return CKR_TOKEN_NOT_PRESENT;
  return store_ ? store_->LoadObjects() : CKR_OK;
}

// --- Token initialisation, formatting, raw commands ---------------------------------------------------

CK_RV CSlot::InitToken(const unsigned char* soPin, CK_ULONG soPinLen, const unsigned char* label) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  if (CountSessions() != 0) return CKR_SESSION_EXISTS;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  const CK_RV rv = store_->InitToken(soPin, soPinLen, reinterpret_cast<const char*>(label));
  if (rv != CKR_OK) return rv;
  DropAllObjects();
  loginState_ = kNobodyLoggedIn;
  storePending_ = false;
  ClearEncryptedPin();
  return CKR_OK;
}

CK_RV CSlot::FormatToken(const FormatTokenParams* params) {
  if (!token_ || !tokenPresent_) return CKR_TOKEN_NOT_PRESENT;
  if (CountSessions() != 0) return CKR_SESSION_EXISTS;
  if (params == nullptr || params->Version() < 0x100) return CKR_ARGUMENTS_BAD;

  FormatTokenParams copy = *params;
  if (params->Version() == 0x100) {
    // The first version of the block carries no store fields: they start from zero.
    copy.bytes[0] = 0x01;
    copy.bytes[1] = 0x01;
    std::memset(copy.bytes + 54, 0, 9);
    std::memset(copy.bytes + FormatTokenParams::kStoreType, 0, 8);
  }
  auto storeTypeOf = [](const FormatTokenParams& block) {
    return static_cast<uint64_t>(GetLEUInt32(block.bytes + FormatTokenParams::kStoreType)) |
           static_cast<uint64_t>(GetLEUInt32(block.bytes + FormatTokenParams::kStoreType + 4)) << 32;
  };
  const uint64_t storeType = storeTypeOf(copy);

  if (store_ && storeType != 0) {
    const uint64_t own = store_->GetStoreType();
    if (own != storeType && own != (storeType & ~uint64_t(0xFFFF))) {
      // A store of another kind is dropped as for a removed token.
      store_->ClearSegments();
      store_.reset();
    }
  }
  if (!store_ && storePending_) {
    const uint64_t kindNumber = GetLEUInt16(copy.bytes + FormatTokenParams::kStoreType + 2);
    if (kindNumber != (CTokenBase::kAppStore >> 16)) return CKR_ARGUMENTS_BAD;
    store_ = MakeStore(true);
  }
  if (!store_) return CKR_HOST_MEMORY;

  // A store type of 0 stands for the store's own; any other must be it.
  const bool firstLayout = params->bytes[0] == 0x01 && params->bytes[1] == 0x01;
  const uint64_t own = store_->GetStoreType();
  if (!firstLayout && storeType != 0 && own != 0 && storeType != own) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = store_->Format(&copy);
  if (rv != CKR_OK) return rv;

  DropAllObjects();
  loginState_ = kNobodyLoggedIn;
  RestartIdleTimer();
  ClearEncryptedPin();
  storePending_ = false;
  // A blank token that was formatted for this customer is one of the module's now.
  int customerCode = 0;
  recognized_ = token_->GetCustomerCode(&customerCode) == CKR_OK &&
                std::memcmp(&customerCode, GetModuleConfig().customerCode, sizeof customerCode) == 0;
  return CKR_OK;
}

CK_RV CSlot::SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                         unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                         unsigned long keyLen) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  return token_->SendRawApdu(command, commandLen, answer, answerLen, smKind, key, keyLen);
}
