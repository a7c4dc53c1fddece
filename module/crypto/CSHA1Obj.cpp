/*
 * Selects SHA-1 by the name under which OpenSSL finds it.
 */
#include "crypto/CSHA1Obj.h"

CSHA1Obj::CSHA1Obj() : CEvpDigestObj("SHA1", "SHA-1 Object") {}
