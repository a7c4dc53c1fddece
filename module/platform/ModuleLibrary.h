#pragma once

#include <p11-kit/pkcs11.h>

// The token module as its companions (token manager, signing library, plug-in) open it:
// dlopen of an absolute path, C_GetFunctionList through dlsym, and, when asked,
// C_Initialize. A failed step keeps nothing open, so the next Load starts afresh. The
// destructor finalises the module if this object initialised it, then closes it.
class ModuleLibrary {
 public:
  // Where loading stopped.
  enum class Step {
    kReady,
    kOpen,          // dlopen failed
    kSymbol,        // no C_GetFunctionList in the library
    kFunctionList,  // C_GetFunctionList did not answer CKR_OK
    kInitialize,    // C_Initialize did not answer CKR_OK
  };

  // The loader a companion shares across the process. It lives in static storage and
  // is never destroyed: nothing of it runs at exit, when the module may already have
  // run its own exit code (the companion unloads it itself when it is done), and nothing
  // is left on the heap when the companion is unloaded.
  static ModuleLibrary& ProcessWide();

  ModuleLibrary() = default;
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  // Opens the module (lazy binding, as the companions always did) and takes its function
  // list; with initialize also calls C_Initialize(NULL). Does nothing when loaded already.
  Step Load(const char* path, bool initialize);
  // C_Finalize when this object initialised the module, then dlclose.
  void Unload();

  bool Loaded() const { return functions_ != nullptr; }
  CK_FUNCTION_LIST* Functions() const { return functions_; }
  // Another entry point of the loaded module (the vendor list); null when it has none.
  void* Symbol(const char* name) const;
  // What the module answered at the step that failed (C_GetFunctionList or C_Initialize).
  CK_RV LastResult() const { return lastResult_; }

 private:
  Step Fail(Step step);

  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
  bool initialized_ = false;
  CK_RV lastResult_ = CKR_OK;
};
