/*
 * Hands OpenSSL's digest name to the base, which looks it up.
 */
#include "crypto/CMD5Obj.h"

CMD5Obj::CMD5Obj() : CEvpDigestObj("MD5", "MD5 Object") {}
