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

 private:
  QMCSP11Env() = default;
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
