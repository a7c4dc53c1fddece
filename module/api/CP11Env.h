#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>

#include "api/P11Mutex.h"

// PKCS#11 initialisation state: how many C_Initialize calls are not yet matched by
// C_Finalize, and the mutex that guards that count.
class CP11Env {
 public:
  CP11Env() = default;
  virtual ~CP11Env() = default;

  CK_RV CreateMutex();
  CK_RV ParseInitArgs(const CK_C_INITIALIZE_ARGS* args);
  // The caller holds the PKCS#11 mutex for both.
  CK_RV IncrementInitCount();
  CK_RV DecrementInitCount();
  bool IsInitialized() const { return initCount_.load() > 0; }

  P11Mutex& Mutex() { return mutex_; }
  bool MayCreateThreads() const { return mayCreateThreads_; }

 private:
  std::atomic<int64_t> initCount_{0};
  bool mayCreateThreads_ = true;
  // The application's callbacks are recorded but the module keeps its own mutex: it
  // was made before C_Initialize could pass them.
  bool useInternalMutex_ = true;
  P11Mutex mutex_;
  CK_CREATEMUTEX createMutex_ = nullptr;
  CK_DESTROYMUTEX destroyMutex_ = nullptr;
  CK_LOCKMUTEX lockMutex_ = nullptr;
  CK_UNLOCKMUTEX unlockMutex_ = nullptr;
};
