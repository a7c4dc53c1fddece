#include "api/QMCSP11Env.h"

QMCSP11Env& QMCSP11Env::GetInstance() {
  static QMCSP11Env instance;
  ThreadMutexHolder hold(instance.setupLock_);
  if (!instance.initialized_) {
    // Marked before the steps run: a nested call from this thread (an event posted
    // while slots load) must see the environment, not start a second initialisation.
    instance.initialized_ = true;
    if (!instance.Initialize()) instance.initialized_ = false;
  }
  return instance;
}

QMCSP11Env::~QMCSP11Env() { slotManager_.StopMonitor(); }

bool QMCSP11Env::Initialize() {
  if (p11Env_.CreateMutex() != CKR_OK) return false;
  if (slotManager_.Initialize() != 0) return false;
  if (slotManager_.StartMonitor() != 0) return false;
  return true;
}
