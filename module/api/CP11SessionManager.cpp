#include "api/CP11SessionManager.h"

CSession* CP11SessionManager::GetSession(CK_SESSION_HANDLE) { return nullptr; }
