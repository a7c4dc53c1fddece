#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "core/VendorInterface.h"
#include "platform/ModuleLibrary.h"

// The token module, opened at run time: the manager keeps the module's standard function
// table and its vendor table and reaches the module only through them. One loader serves
// the whole application (getQMMgrCPKCS11Inst); the model classes take the tables from it.
class QMMgrCPKCS11 {
 public:
  // The library is finalised (when it was initialised here) and closed with the loader.
  explicit QMMgrCPKCS11(std::string modulePath);
  QMMgrCPKCS11(const QMMgrCPKCS11&) = delete;
  QMMgrCPKCS11& operator=(const QMMgrCPKCS11&) = delete;

  // Opens the library, takes both tables and runs C_Initialize. False on any failure,
  // with the reason in Error(); the application cannot run without the module.
  bool Initialize();

  CK_FUNCTION_LIST* GetP11Func() const { return m_library.Functions(); }
  _AUX_FUNC_LIST* GetP11AuxFunc() const { return m_pAuxFunc; }
  const std::string& Error() const { return m_error; }

  // The application's loader, loaded and initialised on first use; null when the module
  // cannot be loaded (the next call tries again).
  static QMMgrCPKCS11* getQMMgrCPKCS11Inst();
  // Drops the application's loader: the module is finalised and closed.
  static void removeQMMgrCPKCS11();
  // Where getQMMgrCPKCS11Inst loads the module from (the build's module path unless set).
  static void setModulePath(const std::string& path);
  // Why the last getQMMgrCPKCS11Inst failed.
  static std::string lastLoadError();

 private:
  bool Fail(const std::string& why);

  std::string m_path;
  ModuleLibrary m_library;  // the handle and the standard table, initialised here
  _AUX_FUNC_LIST* m_pAuxFunc = nullptr;
  std::string m_error;
};
