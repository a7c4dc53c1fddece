#pragma once

#include <p11-kit/pkcs11.h>

// What a slot needs to know of the session that asks it to make or destroy an object:
// the handle that owns the session objects it makes, and whether it may change the
// token. The module's own calls come from no session: they own nothing and may change
// the token.
struct SessionRights {
  CK_SESSION_HANDLE owner = 0;
  bool readWrite = true;
};
