/*
 * Gives the base OpenSSL's name for SHA-224 and a display name.
 */
#include "crypto/CSHA224Obj.h"

CSHA224Obj::CSHA224Obj() : CEvpDigestObj("SHA224", "SHA-224 Object") {}
