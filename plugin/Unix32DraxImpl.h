#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "DraxRootBase.h"

class CErrorHolder;

// The implementation on this platform: loads the token module on the first brGetSN()
// of any instance (process-wide, shared by every instance) and reads the serial number
// of the token in the first slot that holds one. Destroying an implementation finalises
// and closes the module, so the next brGetSN() loads it again.
class CUnix32DraxImpl : public CDraxRootBase {
 public:
  CUnix32DraxImpl(NPObject* owner, NPP instance);
  ~CUnix32DraxImpl() override;

  int Init(const char* path) override;
  int Release() override;
  char* brGetSN(uint32_t argCount, const NPVariant* args) override;

  // 0 when the module is loaded and initialised; otherwise the failure's code, raised
  // as a script exception.
  int LoadP11(const char* path);
  // The text of a string variant; empty for any other variant.
  static std::string NPVariantToNPUTF8(const NPVariant* variant);

 private:
  // The page's origin against the allow-list of the settings, before anything is loaded.
  bool PageAllowed(CErrorHolder& holder) const;
  std::string PageOrigin() const;
  char* SerialOf(const CK_TOKEN_INFO& info) const;

  std::vector<CK_SLOT_ID> slots_;  // cached from the first successful enumeration
};
