#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

#include "platform/ThreadMutex.h"

// The PKCS#11 mutex: the module's own recursive mutex, or one made through the
// application's CK_C_INITIALIZE_ARGS callbacks.
class P11Mutex {
 public:
  P11Mutex() = default;
  virtual ~P11Mutex();
  P11Mutex(const P11Mutex&) = delete;
  P11Mutex& operator=(const P11Mutex&) = delete;

  CK_RV CreateInternal();
  CK_RV CreateWithCallbacks(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                            CK_UNLOCKMUTEX unlock);
  CK_RV Lock();
  CK_RV Unlock();

 private:
  CK_RV Destroy();

  bool internal_ = true;
  std::unique_ptr<ThreadMutex> mutex_;
  CK_VOID_PTR handle_ = nullptr;
  CK_CREATEMUTEX create_ = nullptr;
  CK_DESTROYMUTEX destroy_ = nullptr;
  CK_LOCKMUTEX lock_ = nullptr;
  CK_UNLOCKMUTEX unlock_ = nullptr;
};
