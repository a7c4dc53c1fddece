#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace talmor::test {

// The built PKCS#11 module opened as an application opens it: dlopen, then
// C_GetFunctionList through dlsym.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path = TALMOR_TEST_MODULE_PATH);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool Ok() const { return functions_ != nullptr; }
  CK_FUNCTION_LIST* operator->() const { return functions_; }
  CK_FUNCTION_LIST* Functions() const { return functions_; }
  void* Symbol(const char* name) const;
  // Closes the library (the module stays mapped: it is marked nodelete).
  void Close();

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
};

}  // namespace talmor::test
