/*
 * Loads the module and fetches its function table, holding both until Close or destruction.
 */
#include "support/LoadedModule.h"

#include <dlfcn.h>

namespace talmor::test {

LoadedModule::LoadedModule(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  // On failure here the handle stays open: Symbol still works while Ok answers false.
  if (getList == nullptr || getList(&functions_) != CKR_OK) functions_ = nullptr;
}

LoadedModule::~LoadedModule() { Close(); }

void* LoadedModule::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

void LoadedModule::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  // Clearing both makes a second Close, such as the destructor's, do nothing.
  handle_ = nullptr;
  functions_ = nullptr;
}

}  // namespace talmor::test
