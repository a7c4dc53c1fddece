/*
 * Checks the locking arguments of PKCS#11 initialisation, creates the module's mutex and keeps the
 * count behind IsInitialized. With the default settings the mutex needs no callbacks, so
 * CreateMutex can run before ParseInitArgs.
 */
#include "api/CP11Env.h"

#include <cstring>

CK_RV CP11Env::CreateMutex() {
  if (useInternalMutex_) return mutex_.CreateInternal();
  return mutex_.CreateWithCallbacks(createMutex_, destroyMutex_, lockMutex_, unlockMutex_);
}

CK_RV CP11Env::ParseInitArgs(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) return CKR_OK;
  static const CK_C_INITIALIZE_ARGS kZero{};
  // An all-zero structure counts as no arguments, and settings recorded earlier stay as they are.
  if (std::memcmp(args, &kZero, sizeof kZero) == 0) return CKR_OK;
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const CK_FLAGS known = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
  if (args->flags != 0 && (args->flags & known) == 0) return CKR_ARGUMENTS_BAD;
  const int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (callbacks != 0 && callbacks != 4) return CKR_ARGUMENTS_BAD;
  mayCreateThreads_ = (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  // All four callbacks are present or absent here, so testing one is enough.
  if ((args->flags & CKF_OS_LOCKING_OK) == 0 && args->CreateMutex != nullptr) {
    createMutex_ = args->CreateMutex;
    destroyMutex_ = args->DestroyMutex;
    lockMutex_ = args->LockMutex;
    unlockMutex_ = args->UnlockMutex;
  }
  return CKR_OK;
}

CK_RV CP11Env::IncrementInitCount() {
  // The count rises even when the result is an error: two increments need two decrements.
  return ++initCount_ > 1 ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
}

CK_RV CP11Env::DecrementInitCount() {
  if (initCount_.load() <= 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  --initCount_;
  return CKR_OK;
}
