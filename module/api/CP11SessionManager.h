#pragma once

#include <p11-kit/pkcs11.h>

class CSession;

// The table of open sessions. Stand-in: empty until sessions can be opened.
class CP11SessionManager {
 public:
  CP11SessionManager() = default;
  virtual ~CP11SessionManager() = default;

  CSession* GetSession(CK_SESSION_HANDLE handle);
};
