#include "tokens/card/CToken5815Auto.h"

#include <algorithm>
#include <cstring>

#include "crypto/WipeOnExit.h"
#include "platform/PcscFunctions.h"
#include "platform/UsbWatcher.h"
#include "tokens/ApduCommand.h"
#include "tokens/TokenSlot.h"

namespace {

constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// The reader's message around a command is 10 bytes longer than the command, and it
// travels in 64-byte packets.
constexpr unsigned long kReaderHeader = 10;
constexpr unsigned long kPacket = 64;
constexpr unsigned long kShortTail = 16;

// Results that say the card (or the reader holding it) is no longer there.
bool CardGone(LONG status) {
  return status == SCARD_W_REMOVED_CARD || status == SCARD_E_NO_SMARTCARD || status == SCARD_E_READER_UNAVAILABLE ||
         status == SCARD_E_UNKNOWN_READER;
}

// Results that say the service that held the connection has ended (a new one does not
// know the handle): it powered the card down, and whatever card is in the reader now is
// one that has yet to be recognised.
bool ServiceGone(LONG status) {
  return status == SCARD_E_NO_SERVICE || status == SCARD_E_SERVICE_STOPPED || status == SCARD_F_COMM_ERROR ||
         status == SCARD_E_INVALID_HANDLE;
}

// The card this connection was made to cannot be had again, whatever is in the reader.
bool DeviceLost(LONG status) { return CardGone(status) || ServiceGone(status); }

// The card was reset under this handle. pcsc-lite resets the card of a process that ended
// holding it, and when that reset ends after this handle heard of it and reconnected, the
// card's protocol is left to be agreed again: every exchange answers a protocol mismatch
// until a reconnect. Both are taken up the same way.
bool ResetUnderUs(LONG status) { return status == SCARD_W_RESET_CARD || status == SCARD_E_PROTO_MISMATCH; }


// GET SERIAL NUMBER: the eight bytes of the device's serial number.
constexpr unsigned char kSerialCommand[] = {0x80, 0xEA, 0x00, 0x00, 0x08};
constexpr size_t kSerialSize = 8;

// The answer of an exchange that failed for good.
void FailedAnswer(unsigned char* answer, unsigned long capacity, unsigned long* answerLen) {
  if (capacity < 2) {
    *answerLen = 0;
    return;
  }
  answer[0] = 0xFF;
  answer[1] = 0xFF;
  *answerLen = 2;
}

}  // namespace

namespace {

// The first family's tokens on the tunnel want a short pause after every answer read, and
// an exchange that fails is not started over.
MassStorageTunnel::Options TunnelOptions() {
  MassStorageTunnel::Options options;
  options.productId = kUsbProductMassStorageToken;
  options.readPause = std::chrono::microseconds(50);
  options.printReadFailures = true;
  return options;
}

}  // namespace

CToken5815Auto::CToken5815Auto(TokenSlot* slot, const std::string& name, bool firstProcess, bool useUsb)
    : CToken5815(slot, name, firstProcess), useUsb_(useUsb), tunnel_(*this, TunnelOptions()) {}

CToken5815Auto::~CToken5815Auto() { CToken5815Auto::CloseDevice(); }

unsigned long CToken5815Auto::PaddedLength(unsigned long n) {
  const unsigned long t = n + kReaderHeader;
  const unsigned long r = t % kPacket;
  if (r >= 1 && r < kShortTail && t > kPacket) return t - r + kShortTail;
  return n;
}

// --- Opening and closing ----------------------------------------------------------------------

CK_RV CToken5815Auto::OpenDevice() {
  if (name_.empty()) return CKR_TOKEN_NOT_PRESENT;
  if (useUsb_) return OpenUsb();
  const CK_RV rv = ConnectReader();
  if (rv != CKR_OK) {
    DisconnectReader();
    return rv;
  }
  // The card this token is: every later connection is checked against it. It is read
  // inside the card's transaction, as another process may be using the card.
  lost_ = false;
  serialKnown_ = false;
  if (Pcsc().BeginTransaction(card_) == SCARD_S_SUCCESS) {
    serialKnown_ = AskCardSerial(cardSerial_);
    if (card_ != 0) Pcsc().EndTransaction(card_, SCARD_LEAVE_CARD);
  }
  if (lost_) return CKR_DEVICE_ERROR;
  verified_ = true;
  // Over PC/SC the card transaction is the token lock; the mutex only stands for the
  // token's name.
  return OpenTransactionMutex() == CKR_OK ? CKR_OK : CKR_MUTEX_BAD;
}

CK_RV CToken5815Auto::CloseDevice() {
  // A driver closed inside its own transaction must not leave the semaphore held for the
  // other processes until this one exits.
  while (mutex_.IsHeldByCaller()) {
    if (mutex_.Unlock() != kIpcOk) break;
  }
  mutex_.Close();
  if (useUsb_) {
    tunnel_.Close();
  } else {
    DisconnectReader();
  }
  return CToken5815::CloseDevice();
}

CK_RV CToken5815Auto::ConnectReader(LONG* status) {
  LONG ignored = SCARD_S_SUCCESS;
  LONG& rc = status != nullptr ? *status : ignored;
  const PcscFunctions& pcsc = Pcsc();
  if (card_ != 0) {
    pcsc.Disconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
  }
  if (context_ != 0) {
    pcsc.ReleaseContext(context_);
    context_ = 0;
  }
  SCARDCONTEXT context = 0;
  rc = pcsc.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rc != SCARD_S_SUCCESS) return CKR_GENERAL_ERROR;
  context_ = context;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rc = pcsc.Connect(context_, name_.c_str(), SCARD_SHARE_SHARED, kProtocols, &card, &protocol);
  if (rc != SCARD_S_SUCCESS) return CKR_GENERAL_ERROR;
  // Whatever card the reader holds now, it is not taken for this token's before it
  // proves to be.
  verified_ = false;
  AdoptCard(card, protocol);
  return protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CToken5815Auto::DisconnectReader() {
  const PcscFunctions& pcsc = Pcsc();
  CK_RV rv = CKR_OK;
  // The handle and the context are forgotten also when the service refuses: a handle it
  // no longer knows cannot be given back later.
  if (card_ != 0 && pcsc.Disconnect(card_, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) rv = CKR_GENERAL_ERROR;
  card_ = 0;
  transactionDepth_ = 0;
  slotTransactionBegun_ = false;
  if (context_ != 0) pcsc.ReleaseContext(context_);
  context_ = 0;
  return rv;
}

void CToken5815Auto::AdoptCard(SCARDHANDLE card, DWORD protocol) {
  card_ = card;
  protocolHeader_.dwProtocol = protocol;
  protocolHeader_.cbPciLength = sizeof(SCARD_IO_REQUEST);
  // The transaction belonged to the old handle; the caller is still inside it.
  for (unsigned long i = 0; i < transactionDepth_; ++i) Pcsc().BeginTransaction(card_);
}

// --- Transaction ----------------------------------------------------------------------------------

CK_RV CToken5815Auto::BeginTransaction() {
  if (useUsb_) return CTokenBase::BeginTransaction();
  if (lost_) return CKR_DEVICE_REMOVED;
  if (card_ == 0) return CKR_GENERAL_ERROR;
  LONG rc = Pcsc().BeginTransaction(card_);
  // A card reset since the last command is taken up again, inside the transaction, once
  // it proved to be the same card; one that was taken out (or whose service ended) is
  // not this token's any more, even if it is back.
  if (rc == SCARD_W_RESET_CARD && AcknowledgeReset()) rc = Pcsc().BeginTransaction(card_);
  if (DeviceLost(rc)) {
    MarkLost();
    return CKR_DEVICE_REMOVED;
  }
  if (lost_) return CKR_DEVICE_REMOVED;
  if (rc != SCARD_S_SUCCESS) return CKR_GENERAL_ERROR;
  // After a reset the card lost the file selected in it as well: the check gives it back.
  const bool checked = !verified_;
  const CK_RV same = EnsureSameCard();
  if (same != CKR_OK) {
    if (!lost_) Pcsc().EndTransaction(card_, SCARD_LEAVE_CARD);
    return same;
  }
  ++transactionDepth_;
  ++beginCount_;
  // Between our transactions the card belonged to whoever else uses the reader.
  if (!checked && transactionDepth_ == 1) ReselectApplication();
  return CKR_OK;
}

CK_RV CToken5815Auto::EndTransaction() {
  if (useUsb_) return CTokenBase::EndTransaction();
  if (lost_) return CKR_DEVICE_REMOVED;
  if (card_ == 0) return CKR_GENERAL_ERROR;
  if (transactionDepth_ > 0) --transactionDepth_;
  ++endCount_;
  LONG rc = Pcsc().EndTransaction(card_, SCARD_LEAVE_CARD);
  // pcsc-lite keeps the transaction of a handle that has yet to hear of a reset or a
  // removal: every other user of the reader would wait for it for good. The handle takes
  // note (and the card is checked at the next command), or goes with its card.
  if (rc == SCARD_W_RESET_CARD && AcknowledgeReset()) rc = Pcsc().EndTransaction(card_, SCARD_LEAVE_CARD);
  if (DeviceLost(rc) || (rc != SCARD_S_SUCCESS && lost_)) {
    MarkLost();
    return CKR_DEVICE_REMOVED;
  }
  return rc == SCARD_S_SUCCESS ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CToken5815Auto::BeginSlotTransaction() {
  if (useUsb_) return BeginTransaction();
  ++slotDepth_;
  return CKR_OK;
}

CK_RV CToken5815Auto::EndSlotTransaction() {
  if (useUsb_) return EndTransaction();
  if (slotDepth_ == 0) return CKR_OK;
  if (--slotDepth_ > 0 || !slotTransactionBegun_) return CKR_OK;
  slotTransactionBegun_ = false;
  return EndTransaction();
}

// --- Exchanges ------------------------------------------------------------------------------------

CK_RV CToken5815Auto::Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                               unsigned long* answerLen, unsigned long timeoutMs) {
  if (command == nullptr || commandLen == 0 || answer == nullptr || answerLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (commandLen > kMaxCommandLength) return CKR_ARGUMENTS_BAD;
  if (useUsb_) return TransmitUsb(command, commandLen, answer, answerLen, timeoutMs);
  if (lost_) {
    FailedAnswer(answer, *answerLen, answerLen);
    return CKR_DEVICE_REMOVED;
  }
  if (slotDepth_ > 0 && !slotTransactionBegun_) {
    // Marked first: the begin itself may select the application again through here.
    slotTransactionBegun_ = true;
    const CK_RV rv = BeginTransaction();
    if (rv != CKR_OK) {
      slotTransactionBegun_ = false;
      return rv;
    }
  }
  return TransmitPcsc(command, commandLen, answer, answerLen);
}

LONG CToken5815Auto::ExchangeCommand(const unsigned char* command, unsigned long length, unsigned char* answer,
                                     DWORD* answerLen) {
  if (card_ == 0) return SCARD_E_INVALID_HANDLE;
  return Pcsc().Transmit(card_, &protocolHeader_, command, length, nullptr, answer, answerLen);
}

LONG CToken5815Auto::ExchangeOnce(bool atrRequest, unsigned char* answer, DWORD* answerLen) {
  if (card_ == 0) return SCARD_E_INVALID_HANDLE;
  const PcscFunctions& pcsc = Pcsc();
  if (!atrRequest) return ExchangeCommand(sendArea_, sendLength_, answer, answerLen);
  unsigned char atr[MAX_ATR_SIZE] = {};
  DWORD atrLen = sizeof atr;
  DWORD state = 0;
  DWORD protocol = 0;
  DWORD readerLen = 0;
  const LONG rc = pcsc.Status(card_, nullptr, &readerLen, &state, &protocol, atr, &atrLen);
  if (rc != SCARD_S_SUCCESS) return rc;
  // The answer to reset goes only as far as the caller's room reaches.
  const DWORD copied = std::min<DWORD>({atrLen, static_cast<DWORD>(sizeof atr), *answerLen});
  std::memcpy(answer, atr, copied);
  *answerLen = copied;
  return SCARD_S_SUCCESS;
}

bool CToken5815Auto::AcknowledgeReset() {
  // The card has been reset already: taking note of it is enough. Resetting it again
  // would throw every other process's login off the card.
  DWORD protocol = 0;
  const LONG rc =
      card_ == 0 ? SCARD_E_INVALID_HANDLE : Pcsc().Reconnect(card_, SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD, &protocol);
  if (DeviceLost(rc)) {
    MarkLost();
    return false;
  }
  if (rc != SCARD_S_SUCCESS) return false;
  protocolHeader_.dwProtocol = protocol;
  verified_ = false;
  return true;
}

LONG CToken5815Auto::ReadCardSerial(unsigned char out[8]) {
  unsigned char answer[kSerialSize + 2] = {};
  DWORD got = sizeof answer;
  const LONG rc = ExchangeCommand(kSerialCommand, sizeof kSerialCommand, answer, &got);
  if (rc != SCARD_S_SUCCESS) return rc;
  if (got != sizeof answer || TrailingStatusWord(answer, got) != kSwSuccess) return SCARD_F_UNKNOWN_ERROR;
  std::memcpy(out, answer, kSerialSize);
  return SCARD_S_SUCCESS;
}

bool CToken5815Auto::AskCardSerial(unsigned char out[8]) {
  const LONG rc = ReadCardSerial(out);
  if (rc == SCARD_S_SUCCESS) return true;
  if (DeviceLost(rc)) {
    MarkLost();
    return false;
  }
  // A reset someone else made is taken note of (never made again: the other processes
  // keep their state on the card), and the card asked once more.
  if (!ResetUnderUs(rc) || !AcknowledgeReset()) return false;
  return ReadCardSerial(out) == SCARD_S_SUCCESS;
}

bool CToken5815Auto::GetOpenedSerial(unsigned char out[8]) const {
  if (!serialKnown_) return false;
  std::memcpy(out, cardSerial_, kSerialSize);
  return true;
}

CK_RV CToken5815Auto::EnsureSameCard() {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    if (lost_) return CKR_DEVICE_REMOVED;
    if (verified_) return CKR_OK;
    unsigned char now[kSerialSize] = {};
    // A card that does not tell its serial gets nothing else; it is asked again next time.
    if (!serialKnown_ || !AskCardSerial(now)) return CKR_DEVICE_REMOVED;
    if (std::memcmp(now, cardSerial_, kSerialSize) != 0) {
      MarkLost();
      return CKR_DEVICE_REMOVED;
    }
    verified_ = true;
    ReplaySelection();
    const LONG restored = RestoreLogin();
    if (restored == SCARD_S_SUCCESS) return CKR_OK;
    // The card did not answer the login: reset again (the service's reset may end only
    // now), or gone. It is not sent the caller's command without the login it had.
    verified_ = false;
    if (DeviceLost(restored)) {
      MarkLost();
      return CKR_DEVICE_REMOVED;
    }
    if (!ResetUnderUs(restored) || !AcknowledgeReset()) return CKR_DEVICE_ERROR;
  }
  return CKR_DEVICE_ERROR;
}

LONG CToken5815Auto::RestoreLogin() {
  if (!pinCacheIsUser_) return SCARD_S_SUCCESS;
  constexpr unsigned char kVerifyUser[] = {0x00, 0x20, 0x00, 0x00, sizeof pinCache_};
  constexpr size_t kLength = sizeof kVerifyUser + sizeof pinCache_;
  std::vector<unsigned char> command(std::max<size_t>(PaddedLength(kLength), kLength), 0);
  WipeOnExit wipe(command);
  std::copy(std::begin(kVerifyUser), std::end(kVerifyUser), command.begin());
  std::copy(std::begin(pinCache_), std::end(pinCache_), command.begin() + sizeof kVerifyUser);
  unsigned char answer[2] = {};
  DWORD got = sizeof answer;
  const LONG rc = ExchangeCommand(command.data(), command.size(), answer, &got);
  if (rc != SCARD_S_SUCCESS || TrailingStatusWord(answer, got) == kSwSuccess) return rc;
  ForgetPinDigest();
  if (GetSlot() != nullptr) GetSlot()->OnLoginLost();
  return SCARD_S_SUCCESS;
}

void CToken5815Auto::MarkLost() {
  if (lost_) return;
  lost_ = true;
  // The selections and the PIN digest were this card's.
  selectedApplication_.clear();
  selectedFile_.clear();
  ForgetPinDigest();
  DisconnectReader();
  if (GetSlot() != nullptr) GetSlot()->OnDeviceLost();
}

void CToken5815Auto::NoteSelection(const unsigned char* command, unsigned long commandLen,
                                   const unsigned char* answer, unsigned long answerLen) {
  constexpr unsigned char kSelect = 0xA4;
  constexpr unsigned char kByName = 0x04;
  if (commandLen < 4 || command[1] != kSelect || (command[0] & 0x0C) != 0) return;
  if (TrailingStatusWord(answer, answerLen) != kSwSuccess) return;
  if (command[2] == kByName) {
    selectedApplication_.assign(command, command + commandLen);
    selectedFile_.clear();
  } else {
    selectedFile_.assign(command, command + commandLen);
  }
}

bool CToken5815Auto::ReplaySelection() {
  for (const std::vector<unsigned char>* select : {&selectedApplication_, &selectedFile_}) {
    if (select->empty()) continue;
    std::vector<unsigned char> padded(std::max<size_t>(PaddedLength(select->size()), select->size()), 0);
    std::copy(select->begin(), select->end(), padded.begin());
    unsigned char answer[258] = {};
    DWORD got = sizeof answer;
    if (ExchangeCommand(padded.data(), padded.size(), answer, &got) != SCARD_S_SUCCESS || got > sizeof answer ||
        TrailingStatusWord(answer, got) != kSwSuccess) {
      return false;
    }
  }
  return true;
}

CK_RV CToken5815Auto::TransmitPcsc(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                   unsigned long* answerLen) {
  const unsigned long capacity = *answerLen;
  const bool atrRequest = IsAtrRequest(command, commandLen);
  std::memset(sendArea_, 0, sizeof sendArea_);
  std::memcpy(sendArea_, command, commandLen);
  sendLength_ = PaddedLength(commandLen);

  CK_RV result = CKR_DEVICE_ERROR;
  bool reconnected = false;
  for (int restarts = 0;; ++restarts) {
    // After a reset or a new connection nothing goes to the card before it proved to be
    // this token's.
    result = EnsureSameCard();
    if (result != CKR_OK) break;
    result = CKR_DEVICE_ERROR;
    std::memset(answer, 0, capacity);
    DWORD got = capacity;
    const LONG status = ExchangeOnce(atrRequest, answer, &got);
    if (status == SCARD_S_SUCCESS) {
      // A service that reports more than the room it had is not believed.
      if (got > capacity) break;
      *answerLen = got;
      if (!atrRequest) NoteSelection(command, commandLen, answer, got);
      result = CKR_OK;
      break;
    }
    // A card taken out, or a service that ended, takes this token's card with it: the
    // card in the reader now, even the same one put back, has lost its login and is
    // reported anew. Nothing more is sent to it from here.
    if (DeviceLost(status)) {
      MarkLost();
      result = CKR_DEVICE_REMOVED;
      break;
    }
    // A reset starts the exchange over on the same card, a few times at most: a card
    // that keeps being reset while a transaction is held must not hold the caller forever.
    if (ResetUnderUs(status)) {
      if (restarts < kMaxRestarts && AcknowledgeReset()) continue;
      result = lost_ ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
      break;
    }
    // Anything else gets one more try on a fresh connection, to this very card only.
    if (reconnected) break;
    reconnected = true;
    LONG connectStatus = SCARD_S_SUCCESS;
    if (ConnectReader(&connectStatus) != CKR_OK) {
      if (DeviceLost(connectStatus)) {
        MarkLost();
        result = CKR_DEVICE_REMOVED;
      }
      break;
    }
  }
  std::memset(sendArea_, 0, sizeof sendArea_);
  if (result != CKR_OK) FailedAnswer(answer, capacity, answerLen);
  return result;
}

// --- Card cipher engines ------------------------------------------------------------------------------

CK_RV CToken5815Auto::ProbeSsf33() { return ProbeCardEngine(0x40); }

CK_RV CToken5815Auto::ProbeScb2() { return ProbeCardEngine(0x42); }
