/*
 * Opens a shared library, fills a table of function pointers from it, and closes it on
 * destruction, so a pointer must not be called after its object is gone. The pointer types come
 * from libTALMOR.h through decltype, which evaluates nothing and so needs no link against the
 * library.
 */
#pragma once

#include <dlfcn.h>

#include <string>

#include "libTALMOR.h"

namespace talmor::test {

// A client program's view of the signing library: opened with dlopen (one copy of it
// per test), its functions taken by name.
class SigningClient {
 public:
  // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps the
  // library's symbols out of later global lookups. A failed dlopen throws nothing: the pointers
  // stay null and Ok() is false.
  explicit SigningClient(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    initialize = Take<decltype(&SM_initialize)>("SM_initialize");
    uninitialize = Take<decltype(&SM_uninitialize)>("SM_uninitialize");
    name = Take<decltype(&SM_name)>("SM_name");
    getTokenNumber = Take<decltype(&SM_getTokenNumber)>("SM_getTokenNumber");
    getTokenCtx = Take<decltype(&SM_getTokenCtx)>("SM_getTokenCtx");
    freeTokenCtx = Take<decltype(&SM_freeTokenCtx)>("SM_freeTokenCtx");
    getTokenCertificateNumber = Take<decltype(&SM_getTokenCertificateNumber)>("SM_getTokenCertificateNumber");
    setTokenActiveCertificate = Take<decltype(&SM_setTokenActiveCertificate)>("SM_setTokenActiveCertificate");
    getTokenActiveCertificate = Take<decltype(&SM_getTokenActiveCertificate)>("SM_getTokenActiveCertificate");
    sign = Take<decltype(&SM_sign)>("SM_sign");
    verify = Take<decltype(&SM_verify)>("SM_verify");
  }
  ~SigningClient() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // A copy would dlclose the same handle a second time.
  SigningClient(const SigningClient&) = delete;
  SigningClient& operator=(const SigningClient&) = delete;

  bool Ok() const { return handle_ != nullptr && initialize != nullptr && verify != nullptr; }
  // Finds exported variables too: the result is then the variable's address, to be cast and
  // dereferenced.
  void* Symbol(const char* symbol) const { return handle_ ? dlsym(handle_, symbol) : nullptr; }

  decltype(&SM_initialize) initialize;
  decltype(&SM_uninitialize) uninitialize;
  decltype(&SM_name) name;
  decltype(&SM_getTokenNumber) getTokenNumber;
  decltype(&SM_getTokenCtx) getTokenCtx;
  decltype(&SM_freeTokenCtx) freeTokenCtx;
  decltype(&SM_getTokenCertificateNumber) getTokenCertificateNumber;
  decltype(&SM_setTokenActiveCertificate) setTokenActiveCertificate;
  decltype(&SM_getTokenActiveCertificate) getTokenActiveCertificate;
  decltype(&SM_sign) sign;
  decltype(&SM_verify) verify;

 private:
  // F cannot be deduced, and dlsym matches the name alone, so a wrong type goes unnoticed.
  template <typename F>
  F Take(const char* symbol) const {
    return reinterpret_cast<F>(Symbol(symbol));
  }

  void* handle_;
};

}  // namespace talmor::test
