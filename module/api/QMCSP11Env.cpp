#include "api/QMCSP11Env.h"

#include <pthread.h>

#include <memory>
#include <mutex>

namespace {

// An environment that a thread stuck in an exchange with a reader still uses at exit: it
// is never torn down (the module's code stays mapped too, linked nodelete), and the
// process ends without waiting for the reader. Kept where leak checkers look (and the
// store is never optimised away).
QMCSP11Env* volatile g_leftBehind = nullptr;

// The environment of this process. A child made by fork inherits its parent's, whose
// threads did not come along and whose registrations name the parent: the child drops
// it (unused, never torn down, so the parent's state stays untouched) and builds one of
// its own on its next call.
struct ProcessEnvironment {
  std::mutex lock;  // creation of the environment; held across fork
  std::unique_ptr<QMCSP11Env> env;
  QMCSP11Env* inherited = nullptr;  // the parent's, kept (not torn down) in a child
  bool forkHandlersSet = false;

  ~ProcessEnvironment() {
    if (env && !env->LetGo()) g_leftBehind = env.release();
  }
};

ProcessEnvironment& Process() {
  static ProcessEnvironment process;
  return process;
}

void BeforeFork() { Process().lock.lock(); }
void AfterForkInParent() { Process().lock.unlock(); }
void AfterForkInChild() {
  ProcessEnvironment& process = Process();
  process.inherited = process.env.release();
  process.lock.unlock();
}

}  // namespace

QMCSP11Env* QMCSP11Env::Current() {
  ProcessEnvironment& process = Process();
  std::lock_guard<std::mutex> hold(process.lock);
  if (!process.forkHandlersSet) {
    process.forkHandlersSet = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
  }
  if (!process.env) process.env.reset(new QMCSP11Env());
  return process.env.get();
}

QMCSP11Env& QMCSP11Env::GetInstance() {
  QMCSP11Env& instance = *Current();
  ScopedLock<ThreadMutex> hold(instance.setupLock_);
  if (!instance.initialized_) {
    // Marked before the steps run: a nested call from this thread (an event posted
    // while slots load) must see the environment, not start a second initialisation.
    instance.initialized_ = true;
    if (!instance.Initialize()) instance.initialized_ = false;
  }
  return instance;
}

// The sessions find their slots in the environment's own slot manager.
QMCSP11Env::QMCSP11Env() : sessionManager_([this](CK_SLOT_ID slotId) { return slotManager_.GetSlot(slotId); }) {}

QMCSP11Env::~QMCSP11Env() { slotManager_.StopMonitor(); }

bool QMCSP11Env::Initialize() {
  if (p11Env_.CreateMutex() != CKR_OK) return false;
  const auto sessionCounter = [this](CK_SLOT_ID slotId) { return sessionManager_.CountSlotSessions(slotId); };
  if (slotManager_.Initialize(sessionCounter) != 0) return false;
  if (slotManager_.StartMonitor() != 0) return false;
  return true;
}
