#include "support/FakePcsc.h"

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
  readers_.clear();
  failSizeQueries_ = 0;
  growBy_.clear();
  established_ = 0;
}

void FakePcsc::AddReader(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  readers_.insert(name);
}

void FakePcsc::RemoveReader(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  readers_.erase(name);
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
  if (readers != nullptr && !growBy_.empty()) {
    readers_.insert(growBy_);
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
