#pragma once

#include "api/CP11Env.h"
#include "api/CP11SessionManager.h"
#include "ini/IniFile.h"
#include "platform/ThreadMutex.h"
#include "slots/CSlotManager.h"

// The module's process-wide state. Built by the first entry point that needs it; its
// one-time initialisation is retried by later calls until it succeeds once. A child
// process made by fork starts over with an environment of its own.
class QMCSP11Env {
 public:
  static QMCSP11Env& GetInstance();
  virtual ~QMCSP11Env();

  CP11Env& GetP11Env() { return p11Env_; }
  CSlotManager& GetSlotManager() { return slotManager_; }
  CP11SessionManager& GetSessionManager() { return sessionManager_; }

  // What the process's exit waits, at most, for the module's threads to end and for its
  // slots to be free before it tears the environment down.
  static constexpr unsigned kLetGoWaitMs = 2000;
  // Whether the environment may be torn down: its threads have ended and no thread holds
  // a slot (waiting at most kLetGoWaitMs). Otherwise a thread is stuck in a reader, and
  // the environment stays for it, never destroyed.
  bool LetGo() { return slotManager_.LetGo(kLetGoWaitMs); }

 private:
  QMCSP11Env();
  // This process's environment, made on first use.
  static QMCSP11Env* Current();
  bool Initialize();

  ThreadMutex setupLock_;
  CP11Env p11Env_;
  CSlotManager slotManager_;
  CP11SessionManager sessionManager_;
  // The dialog framework's INI reader, compiled in with the module; never loaded here.
  xcask::IniFile iniFile_;
  bool initialized_ = false;  // guarded by setupLock_
};
