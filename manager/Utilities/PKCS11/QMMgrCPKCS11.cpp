/*
 * Loads the token module and keeps the one loader the application shares. Initialize opens the
 * library and then asks it for the vendor table; a failure at either step goes through Fail, which
 * records the reason and unloads. One mutex guards the shared loader, its path and the last error.
 * A path given to setModulePath takes effect at the next load, since an existing loader is kept
 * until removeQMMgrCPKCS11.
 */
#include "Utilities/PKCS11/QMMgrCPKCS11.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "BuildConfig.h"

namespace {

struct LoaderSingleton {
  std::mutex mutex;
  std::unique_ptr<QMMgrCPKCS11> loader;
  std::string path = talmor::build::kModulePath;
  std::string lastError;
};

LoaderSingleton& Singleton() {
  // A function-local static is built on first use, and the language makes that safe between
  // threads.
  static LoaderSingleton instance;
  return instance;
}

std::string Hex(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
  return text;
}

}  // namespace

QMMgrCPKCS11::QMMgrCPKCS11(std::string modulePath) : m_path(std::move(modulePath)) {}

bool QMMgrCPKCS11::Initialize() {
  if (m_library.Loaded() && m_pAuxFunc != nullptr) return true;
  switch (m_library.Load(m_path.c_str(), true)) {
    case ModuleLibrary::Step::kReady:
      break;
    case ModuleLibrary::Step::kOpen: {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = dlerror();
      return Fail(why != nullptr ? why : "cannot open " + m_path);
    }
    case ModuleLibrary::Step::kSymbol:
      return Fail(m_path + " has no C_GetFunctionList");
    case ModuleLibrary::Step::kFunctionList:
      return Fail("C_GetFunctionList returned " + Hex(m_library.LastResult()));
    case ModuleLibrary::Step::kInitialize:
      return Fail("C_Initialize returned " + Hex(m_library.LastResult()));
  }
  auto getAuxList = reinterpret_cast<E_GetAuxFunctionList_t>(m_library.Symbol("E_GetAuxFunctionList"));
  if (getAuxList == nullptr) return Fail(m_path + " has no E_GetAuxFunctionList");
  const CK_RV rv = getAuxList(&m_pAuxFunc);
  if (rv != CKR_OK || m_pAuxFunc == nullptr) return Fail("E_GetAuxFunctionList returned " + Hex(rv));
  return true;
}

bool QMMgrCPKCS11::Fail(const std::string& why) {
  m_error = why;
  // The vendor table belongs to the library, so the pointer is dropped before the unload can leave
  // it dangling.
  m_pAuxFunc = nullptr;
  m_library.Unload();
  return false;
}

QMMgrCPKCS11* QMMgrCPKCS11::getQMMgrCPKCS11Inst() {
  LoaderSingleton& s = Singleton();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (!s.loader) {
    auto loader = std::make_unique<QMMgrCPKCS11>(s.path);
    // Only an initialised loader is stored. A failed one is destroyed on return, so its reason is
    // copied out first.
    if (!loader->Initialize()) {
      s.lastError = loader->Error();
      return nullptr;
    }
    s.loader = std::move(loader);
  }
  return s.loader.get();
}

void QMMgrCPKCS11::removeQMMgrCPKCS11() {
  LoaderSingleton& s = Singleton();
  std::unique_ptr<QMMgrCPKCS11> dropped;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    // The loader is moved out under the lock but destroyed after it is released, so closing the
    // module does not hold up other callers of the mutex.
    dropped = std::move(s.loader);
  }
}

void QMMgrCPKCS11::setModulePath(const std::string& path) {
  LoaderSingleton& s = Singleton();
  std::lock_guard<std::mutex> hold(s.mutex);
  s.path = path;
}

std::string QMMgrCPKCS11::lastLoadError() {
  LoaderSingleton& s = Singleton();
  std::lock_guard<std::mutex> hold(s.mutex);
  return s.lastError;
}
