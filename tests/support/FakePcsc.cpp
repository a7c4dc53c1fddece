#include "support/FakePcsc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>

namespace talmor::test {

struct FakePcscCalls {
  static LONG Establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    return FakePcsc::Instance().Establish(context);
  }
  static LONG Release(SCARDCONTEXT context) { return FakePcsc::Instance().Release(context); }
  static LONG List(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    return FakePcsc::Instance().List(context, readers, length);
  }
};

namespace {

LONG ConnectNoCard(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) { return SCARD_E_NO_SMARTCARD; }
LONG ReconnectNoCard(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return SCARD_E_NO_SMARTCARD; }
LONG HandleInvalid2(SCARDHANDLE, DWORD) { return SCARD_E_INVALID_HANDLE; }
LONG HandleInvalid1(SCARDHANDLE) { return SCARD_E_INVALID_HANDLE; }
LONG TransmitInvalid(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD) {
  return SCARD_E_INVALID_HANDLE;
}
LONG StatusInvalid(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return SCARD_E_INVALID_HANDLE; }

const PcscFunctions kFakeTable = {
    FakePcscCalls::Establish, FakePcscCalls::Release, FakePcscCalls::List, ConnectNoCard,
    ReconnectNoCard,          HandleInvalid2,         HandleInvalid1,      HandleInvalid2,
    TransmitInvalid,          StatusInvalid,
};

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
  static constexpr size_t kMaxName = 128;
  std::atomic<int> lock;
  uint32_t count;
  char names[kMaxReaders][kMaxName];

  void Take() {
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  void Give() { lock.store(0, std::memory_order_release); }
};

void FakePcsc::ShareReadersWithChildren() {
  std::lock_guard<std::mutex> hold(lock_);
  if (shared_ != nullptr) return;
  void* page = mmap(nullptr, sizeof(SharedReaders), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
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
    if (shared_->count == SharedReaders::kMaxReaders || name.size() >= SharedReaders::kMaxName) continue;
    std::memcpy(shared_->names[shared_->count++], name.c_str(), name.size() + 1);
  }
  shared_->Give();
}

FakePcsc& FakePcsc::Instance() {
  static FakePcsc instance;
  return instance;
}

void FakePcsc::Install() { SetPcscFunctions(&kFakeTable); }

void FakePcsc::Restore() { SetPcscFunctions(nullptr); }

void FakePcsc::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  up_ = true;
  contexts_.clear();
  StoreReaders({});
  failSizeQueries_ = 0;
  growBy_.clear();
  established_ = 0;
}

void FakePcsc::AddReader(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::set<std::string> readers = LoadReaders();
  readers.insert(name);
  StoreReaders(readers);
}

void FakePcsc::RemoveReader(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::set<std::string> readers = LoadReaders();
  readers.erase(name);
  StoreReaders(readers);
}

void FakePcsc::SetServiceUp(bool up) {
  std::lock_guard<std::mutex> hold(lock_);
  up_ = up;
  contexts_.clear();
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
  if (readers == nullptr && failSizeQueries_ > 0) {
    --failSizeQueries_;
    return failRv_;
  }
  readers_ = LoadReaders();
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

}  // namespace talmor::test
