/*
 * Answers the module's PC/SC calls from one in-process object: its functions go into a table that
 * Install hands to the module, and they forward to the single instance. Tests change readers,
 * cards and service state under lock_, and the service calls read the same state under that lock.
 * A change to readers or cards also notifies changed_, on which StatusChange sleeps between looks.
 * Once ShareReadersWithChildren has mapped its page, the list of readers lives there and readers_
 * is just this process's copy; the rest of the state stays private to each process.
 */
#include "support/FakePcsc.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace talmor::test {

// The table holds plain function pointers without an object argument, so these static functions
// find the instance themselves. The class names this struct as a friend, which lets them call its
// private methods.
struct FakePcscCalls {
  static LONG Establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    return FakePcsc::Instance().Establish(context);
  }
  static LONG Release(SCARDCONTEXT context) { return FakePcsc::Instance().Release(context); }
  static LONG List(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    return FakePcsc::Instance().List(context, readers, length);
  }
  static LONG StatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count) {
    return FakePcsc::Instance().StatusChange(context, timeoutMs, states, count);
  }
  static LONG Cancel(SCARDCONTEXT context) { return FakePcsc::Instance().CancelWait(context); }
};

namespace {

// Connecting finds no card even in a reader that Look reports as holding one, so no card handle is
// ever given out and the calls that take one answer that it is invalid.
LONG ConnectNoCard(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) { return SCARD_E_NO_SMARTCARD; }
LONG ReconnectNoCard(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return SCARD_E_NO_SMARTCARD; }
LONG HandleInvalid2(SCARDHANDLE, DWORD) { return SCARD_E_INVALID_HANDLE; }
LONG HandleInvalid1(SCARDHANDLE) { return SCARD_E_INVALID_HANDLE; }
LONG TransmitInvalid(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD) {
  return SCARD_E_INVALID_HANDLE;
}
LONG StatusInvalid(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return SCARD_E_INVALID_HANDLE; }

// Ends before the entries for GetStatusChange and Cancel, which is how a service without waits
// shows itself to the module.
const PcscFunctions kFakeTable = {
    FakePcscCalls::Establish, FakePcscCalls::Release, FakePcscCalls::List, ConnectNoCard,
    ReconnectNoCard,          HandleInvalid2,         HandleInvalid1,      HandleInvalid2,
    TransmitInvalid,          StatusInvalid,
};

const PcscFunctions kWaitingTable = {
    FakePcscCalls::Establish,    FakePcscCalls::Release, FakePcscCalls::List, ConnectNoCard,
    ReconnectNoCard,             HandleInvalid2,         HandleInvalid1,      HandleInvalid2,
    TransmitInvalid,             StatusInvalid,          FakePcscCalls::StatusChange,
    FakePcscCalls::Cancel,
};

constexpr const char* kReaderListNotice = "\\\\?PnP?\\Notification";
// The state bits that Look compares; other bits a caller passes in do not count as a difference.
constexpr DWORD kCardBits = SCARD_STATE_PRESENT | SCARD_STATE_EMPTY | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;

// Each name takes its length plus a NUL, and one more NUL ends the list: "A" and "BC" need 2 + 3 +
// 1 = 6.
DWORD MultiStringSize(const std::set<std::string>& names) {
  DWORD size = 1;
  for (const std::string& name : names) size += static_cast<DWORD>(name.size() + 1);
  return size;
}

}  // namespace

// The reader names in a page that forked processes keep sharing, under a spin lock of
// their own (a std::mutex does not reach across processes).
struct FakePcsc::SharedReaders {
  static constexpr size_t kMaxReaders = 32;
  // Includes the terminating NUL, so a name in the page has at most 127 characters.
  static constexpr size_t kMaxName = 128;
  std::atomic<int> lock;
  uint32_t count;
  char names[kMaxReaders][kMaxName];

  // Spins until the old value was 0. Acquire here pairs with release in Give, so the holder sees
  // what the previous holder wrote to the page, in whichever process that was.
  void Take() {
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  void Give() { lock.store(0, std::memory_order_release); }
};

// Has to run before the fork, since only a mapping that exists by then is inherited. A second call
// keeps the first page, and if the mapping fails the readers stay private to the process.
void FakePcsc::ShareReadersWithChildren() {
  std::lock_guard<std::mutex> hold(lock_);
  if (shared_ != nullptr) return;
  void* page = mmap(nullptr, sizeof(SharedReaders), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  // The braces zero the page's fields, so the lock starts free and the count at 0 before the
  // present readers are copied in.
  shared_ = new (page) SharedReaders{};
  StoreReaders(readers_);
}

std::set<std::string> FakePcsc::LoadReaders() const {
  if (shared_ == nullptr) return readers_;
  std::set<std::string> readers;
  shared_->Take();
  for (uint32_t i = 0; i < shared_->count; ++i) readers.insert(shared_->names[i]);
  shared_->Give();
  return readers;
}

void FakePcsc::StoreReaders(const std::set<std::string>& readers) {
  readers_ = readers;
  if (shared_ == nullptr) return;
  shared_->Take();
  shared_->count = 0;
  for (const std::string& name : readers) {
    // A name that does not fit is left out of the page, so the next LoadReaders does not return it
    // although readers_ had it.
    if (shared_->count == SharedReaders::kMaxReaders || name.size() >= SharedReaders::kMaxName) continue;
    std::memcpy(shared_->names[shared_->count++], name.c_str(), name.size() + 1);
  }
  shared_->Give();
}

FakePcsc& FakePcsc::Instance() {
  static FakePcsc instance;
  return instance;
}

void FakePcsc::Install() {
  FakePcsc& self = Instance();
  std::lock_guard<std::mutex> hold(self.lock_);
  SetPcscFunctions(self.waits_ == Waits::kNone ? &kFakeTable : &kWaitingTable);
}

void FakePcsc::SetWaits(Waits waits) {
  std::lock_guard<std::mutex> hold(lock_);
  waits_ = waits;
}

void FakePcsc::SetCardPresent(const std::string& reader, bool present) {
  std::lock_guard<std::mutex> hold(lock_);
  // A reader missing from empty_ holds its card, so this is true only when the card really comes
  // or goes; repeating the present state counts no event.
  const bool changes = (empty_.count(reader) == 0) != present;
  if (present) {
    empty_.erase(reader);
  } else {
    empty_.insert(reader);
  }
  if (changes) ++cardEvents_[reader];
  changed_.notify_all();
}

void FakePcsc::SwapCard(const std::string& reader) {
  std::lock_guard<std::mutex> hold(lock_);
  // One event for the removal and one for the insertion. The card bits stay the same, so the count
  // is all that tells a waiting caller of the swap.
  cardEvents_[reader] += 2;
  changed_.notify_all();
}

void FakePcsc::Restore() { SetPcscFunctions(nullptr); }

void FakePcsc::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  up_ = true;
  contexts_.clear();
  // Empties the shared page too, if there is one; the page itself stays in use.
  StoreReaders({});
  failSizeQueries_ = 0;
  growBy_.clear();
  established_ = 0;
  waits_ = Waits::kNone;
  empty_.clear();
  cardEvents_.clear();
  cancelled_.clear();
  statusCalls_ = 0;
  statusWaits_ = 0;
  establishCalls_ = 0;
  socketPath_.clear();
}

void FakePcsc::AddReader(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::set<std::string> readers = LoadReaders();
  readers.insert(name);
  StoreReaders(readers);
  changed_.notify_all();
}

void FakePcsc::RemoveReader(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::set<std::string> readers = LoadReaders();
  readers.erase(name);
  StoreReaders(readers);
  changed_.notify_all();
}

void FakePcsc::SetServiceUp(bool up) {
  std::lock_guard<std::mutex> hold(lock_);
  up_ = up;
  // Cleared in both directions, which is what makes coming up a restart. Context numbers are not
  // started again, so a context from before cannot match a new one.
  contexts_.clear();
  std::error_code ignored;
  if (!socketPath_.empty() && !up) std::filesystem::remove(socketPath_, ignored);
  if (up) MakeSocket();  // once it answers: whoever the socket wakes finds the service
}

void FakePcsc::SetSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  socketPath_ = path;
  if (up_) MakeSocket();
}

// Made anew, as a service that starts removes what an earlier one left.
void FakePcsc::MakeSocket() const {
  if (socketPath_.empty()) return;
  const std::filesystem::path path(socketPath_);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::filesystem::remove(path, ignored);
  std::ofstream(path).put('\n');
}

void FakePcsc::FailSizeQueries(int count, LONG rv) {
  std::lock_guard<std::mutex> hold(lock_);
  failSizeQueries_ = count;
  failRv_ = rv;
}

void FakePcsc::GrowDuringNextListing(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  growBy_ = name;
}

int FakePcsc::EstablishedContexts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return established_;
}

LONG FakePcsc::Establish(LPSCARDCONTEXT context) {
  // Counted ahead of the service check, so refused attempts are included, unlike in established_.
  ++establishCalls_;
  std::lock_guard<std::mutex> hold(lock_);
  if (!up_) return SCARD_E_NO_SERVICE;
  *context = nextContext_++;
  contexts_.insert(*context);
  ++established_;
  return SCARD_S_SUCCESS;
}

LONG FakePcsc::Release(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> hold(lock_);
  return contexts_.erase(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG FakePcsc::List(SCARDCONTEXT context, LPSTR readers, LPDWORD length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!up_) return SCARD_E_NO_SERVICE;
  if (contexts_.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  // Reads into a buffer are not affected and do not use up the count of queued failures.
  if (readers == nullptr && failSizeQueries_ > 0) {
    --failSizeQueries_;
    return failRv_;
  }
  readers_ = LoadReaders();
  // Happens on the read, after the caller has sized its buffer. With "A" listed the caller brings
  // 3 characters; growing by "BC" makes it 6, so the read answers SCARD_E_INSUFFICIENT_BUFFER with
  // the new size. The name is then cleared, and a retry finds a stable list.
  if (readers != nullptr && !growBy_.empty()) {
    readers_.insert(growBy_);
    StoreReaders(readers_);
    growBy_.clear();
  }
  if (readers_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  const DWORD needed = MultiStringSize(readers_);
  if (readers == nullptr) {
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  if (*length < needed) {
    *length = needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  char* out = readers;
  for (const std::string& name : readers_) {
    std::memcpy(out, name.c_str(), name.size() + 1);
    out += name.size() + 1;
  }
  *out = '\0';
  *length = needed;
  return SCARD_S_SUCCESS;
}

bool FakePcsc::Look(SCARD_READERSTATE* states, DWORD count, size_t readersAtStart) {
  const std::set<std::string> readers = LoadReaders();
  bool changed = false;
  for (DWORD i = 0; i < count; ++i) {
    SCARD_READERSTATE& state = states[i];
    if (std::strcmp(state.szReader, kReaderListNotice) == 0) {
      const DWORD counted = static_cast<DWORD>(readers.size());
      // With kPcscLite2 the caller's high word is compared: a caller that knows 1 reader is woken
      // when there are 2, and gets 2 in the high word. Otherwise the number at the start of the
      // wait is the measure, so the first look never reports a difference here.
      const bool differs = waits_ == Waits::kPcscLite2 ? counted != state.dwCurrentState >> 16 : counted != readersAtStart;
      state.dwEventState = (waits_ == Waits::kPcscLite2 ? counted << 16 : 0) | (differs ? SCARD_STATE_CHANGED : 0);
      changed = changed || differs;
      continue;
    }
    // For a reader that is not listed. A caller that already passes both bits sees no change until
    // the reader appears.
    DWORD bits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
    if (readers.count(state.szReader) != 0) bits = empty_.count(state.szReader) != 0 ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
    // As pcsc-lite: a caller that gives a count of card events is woken when it differs.
    const auto counted = cardEvents_.find(state.szReader);
    const DWORD events = counted == cardEvents_.end() ? 0 : counted->second;
    const DWORD knownEvents = state.dwCurrentState >> 16;
    // A known count of 0 means the caller gave none, and then the card bits alone decide. After
    // one event and a SwapCard the count is 3: a caller that passed 1 is woken, one that passed 0
    // is not.
    const bool differs = (state.dwCurrentState & kCardBits) != bits || (knownEvents != 0 && knownEvents != events);
    state.dwEventState = bits | (events << 16) | (differs ? SCARD_STATE_CHANGED : 0);
    changed = changed || differs;
  }
  return changed;
}

LONG FakePcsc::StatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count) {
  ++statusCalls_;
  std::unique_lock<std::mutex> hold(lock_);
  if (!up_) return SCARD_E_NO_SERVICE;
  if (contexts_.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  const size_t readersAtStart = LoadReaders().size();
  // A difference that exists already is answered at once, without counting as a wait. The lock is
  // held from this look until the wait releases it, so a change made in between cannot be missed.
  if (Look(states, count, readersAtStart)) return SCARD_S_SUCCESS;
  if (timeoutMs == 0) return SCARD_E_TIMEOUT;
  ++statusWaits_;
  waiting_.insert(context);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  LONG rv = SCARD_E_TIMEOUT;
  // A wake-up can be meant for another context or have no cause, so each one checks for its own
  // cancel and looks again. The deadline is fixed beforehand, so such wake-ups do not lengthen the
  // wait.
  while (changed_.wait_until(hold, deadline) != std::cv_status::timeout) {
    if (cancelled_.erase(context) != 0) {
      rv = SCARD_E_CANCELLED;
      break;
    }
    if (Look(states, count, readersAtStart)) {
      rv = SCARD_S_SUCCESS;
      break;
    }
  }
  waiting_.erase(context);
  return rv;
}

LONG FakePcsc::CancelWait(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> hold(lock_);
  // As in pcsc-lite: a cancel that comes before the wait has begun is lost.
  if (waiting_.count(context) == 0) return SCARD_S_SUCCESS;
  // Left for the waiting call to take out again. The notification wakes all waits, and the context
  // tells which one ends.
  cancelled_.insert(context);
  changed_.notify_all();
  return SCARD_S_SUCCESS;
}

}  // namespace talmor::test
