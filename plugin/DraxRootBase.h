#pragma once

#include <vector>

#include "npapi/NpRuntime.h"

// What the scriptable object asks of its implementation. The implementation raises its
// failures as script exceptions on the owning object.
class CDraxRootBase {
 public:
  static constexpr const char* FUNC_DRAX_GETALLCERTDN = "Drax_GetAllCertDN";
  static constexpr const char* FUNC_DRAX_SIGNMESSAGEDETACHED = "Drax_SignMessageDetached";
  static constexpr const char* FUNC_DRAX_VERIFYSIGNEDMESSAGEDETACHED = "Drax_VerifySignedMessageDetached";
  static constexpr const char* FUNC_DRAX_GETCERTINFO = "Drax_GetCertInfo";
  static constexpr const char* BRGETSN = "brGetSN";

  // owner: the scriptable object's NPObject (target of the script exceptions);
  // instance: the plug-in instance of the page that holds it.
  CDraxRootBase(NPObject* owner, NPP instance);
  virtual ~CDraxRootBase();
  CDraxRootBase(const CDraxRootBase&) = delete;
  CDraxRootBase& operator=(const CDraxRootBase&) = delete;

  virtual int Init(const char* path) = 0;
  virtual int Release() = 0;
  // The token's serial number in browser memory, or null (with a script exception).
  virtual char* brGetSN(uint32_t argCount, const NPVariant* args) = 0;
  virtual bool IsNameSupported(NPIdentifier name) const;

 protected:
  NPObject* owner_;
  NPP instance_;

 private:
  std::vector<NPIdentifier> methods_;
};
