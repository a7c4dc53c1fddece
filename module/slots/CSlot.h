#pragma once

#include <p11-kit/pkcs11.h>

class CTokenBase;

// A slot with its token. Stand-in: the slot manager does not create slots yet, so no
// instance exists; the interface is what the entry points' prologue needs.
class CSlot {
 public:
  virtual ~CSlot() = default;

  virtual CK_RV Lock() = 0;
  virtual void Unlock() = 0;
  virtual CK_RV Refresh() = 0;
  virtual bool IsTokenPresent() const = 0;
  virtual bool IsTokenRecognized() const = 0;
  virtual CTokenBase* GetToken() const = 0;
};
