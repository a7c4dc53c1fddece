#include "platform/ModuleLibrary.h"

#include <dlfcn.h>

#include <new>

ModuleLibrary& ModuleLibrary::ProcessWide() {
  alignas(ModuleLibrary) static unsigned char storage[sizeof(ModuleLibrary)];
  static ModuleLibrary* library = new (storage) ModuleLibrary;
  return *library;
}

ModuleLibrary::~ModuleLibrary() { Unload(); }

ModuleLibrary::Step ModuleLibrary::Load(const char* path, bool initialize) {
  if (Loaded()) return Step::kReady;
  lastResult_ = CKR_OK;
  handle_ = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) return Fail(Step::kOpen);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (getList == nullptr) return Fail(Step::kSymbol);
  CK_FUNCTION_LIST* functions = nullptr;
  lastResult_ = getList(&functions);
  if (lastResult_ != CKR_OK || functions == nullptr) return Fail(Step::kFunctionList);
  if (initialize) {
    lastResult_ = functions->C_Initialize(nullptr);
    // Already initialised counts as a failure: that initialisation belongs to someone
    // else in the process. The module counts even that answer, so the count is given
    // back at once; the other user's initialisation stays as it was.
    if (lastResult_ == CKR_CRYPTOKI_ALREADY_INITIALIZED) functions->C_Finalize(nullptr);
    if (lastResult_ != CKR_OK) return Fail(Step::kInitialize);
    initialized_ = true;
  }
  functions_ = functions;
  return Step::kReady;
}

void* ModuleLibrary::Symbol(const char* name) const { return Loaded() ? dlsym(handle_, name) : nullptr; }

ModuleLibrary::Step ModuleLibrary::Fail(Step step) {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  functions_ = nullptr;
  initialized_ = false;
  return step;
}

void ModuleLibrary::Unload() {
  if (initialized_ && functions_ != nullptr) functions_->C_Finalize(nullptr);
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  functions_ = nullptr;
  initialized_ = false;
}
