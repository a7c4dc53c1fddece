#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "api/AuxFunctionList.h"

// The token module, opened at run time: the manager keeps the module's standard function
// table and its vendor table and reaches the module only through them. One loader serves
// the whole application (getQMMgrCPKCS11Inst); the model classes take the tables from it.
class QMMgrCPKCS11 {
 public:
  explicit QMMgrCPKCS11(std::string modulePath);
  // Finalises the module (when it was initialised here) and closes the library.
  ~QMMgrCPKCS11();
  QMMgrCPKCS11(const QMMgrCPKCS11&) = delete;
  QMMgrCPKCS11& operator=(const QMMgrCPKCS11&) = delete;

  // Opens the library, takes both tables and runs C_Initialize. False on any failure,
  // with the reason in Error(); the application cannot run without the module.
  bool Initialize();

  CK_FUNCTION_LIST* GetP11Func() const { return m_pFunc; }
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
  void Close();

  std::string m_path;
  _AUX_FUNC_LIST* m_pAuxFunc = nullptr;
  CK_FUNCTION_LIST* m_pFunc = nullptr;
  void* m_hPkLib = nullptr;
  bool m_initialized = false;
  std::string m_error;
};
