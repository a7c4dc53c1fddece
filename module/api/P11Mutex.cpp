/*
 * Sends locking either to the module's own ThreadMutex or to the application's callbacks,
 * whichever was created last. Before any creation the internal kind is selected without a mutex,
 * so Lock and Unlock do nothing and return CKR_OK.
 */
#include "api/P11Mutex.h"

P11Mutex::~P11Mutex() { Destroy(); }

CK_RV P11Mutex::CreateInternal() {
  internal_ = true;
  // A retried initialisation keeps the mutex it made before: another thread may hold it.
  if (!mutex_) mutex_ = std::make_unique<ThreadMutex>();
  return CKR_OK;
}

CK_RV P11Mutex::CreateWithCallbacks(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                                    CK_UNLOCKMUTEX unlock) {
  internal_ = false;
  // The mode has already switched: after a refusal here on a new object, Lock and Unlock answer
  // CKR_CANT_LOCK instead of falling back to the internal mutex.
  if (create == nullptr || destroy == nullptr || lock == nullptr || unlock == nullptr) return CKR_ARGUMENTS_BAD;
  create_ = create;
  destroy_ = destroy;
  lock_ = lock;
  unlock_ = unlock;
  return create_(&handle_);
}

CK_RV P11Mutex::Lock() {
  if (internal_) {
    if (mutex_) mutex_->Lock();
    return CKR_OK;
  }
  if (lock_ == nullptr) return CKR_CANT_LOCK;
  return lock_(handle_);
}

CK_RV P11Mutex::Unlock() {
  if (internal_) {
    if (mutex_) mutex_->Unlock();
    return CKR_OK;
  }
  if (unlock_ == nullptr) return CKR_CANT_LOCK;
  return unlock_(handle_);
}

CK_RV P11Mutex::Destroy() {
  if (internal_) {
    mutex_.reset();
    return CKR_OK;
  }
  if (destroy_ == nullptr) return CKR_CANT_LOCK;
  const CK_RV rv = destroy_(handle_);
  handle_ = nullptr;
  return rv;
}
