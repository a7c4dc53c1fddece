#pragma once

#include <memory>

#include "DraxRootBase.h"
#include "ScriptablePluginObjectBase.h"

// The text CPlugin hands to Init (the implementation takes no path of its own).
inline constexpr const char* kImplementationPath = "*.so";

// The plug-in's scriptable object: one method, brGetSN(), served by an implementation
// behind CDraxRootBase; calling the object itself answers a fixed text.
class CScriptableDraxCertKitNp : public CScriptablePluginObjectBase {
 public:
  explicit CScriptableDraxCertKitNp(NPP npp);
  ~CScriptableDraxCertKitNp() override;

  bool HasMethod(NPIdentifier name) override;
  bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
  bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
  bool HasProperty(NPIdentifier name) override;
  bool GetProperty(NPIdentifier name, NPVariant* result) override;
  bool SetProperty(NPIdentifier name, const NPVariant* value) override;
  bool RemoveProperty(NPIdentifier name) override;

  // Makes the implementation once; false (with a script exception) when it fails.
  virtual bool Init(const char* path);

 private:
  std::unique_ptr<CDraxRootBase> impl_;
};

// The class record given to NPN_CreateObject, and its allocate callback.
NPObject* AllocateCScriptableDraxCertKitNp(NPP npp, NPClass* aClass);
extern NPClass sCScriptableDraxCertKitNp_NPClass;
