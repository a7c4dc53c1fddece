/*
 * Chooses SHA-512 for the base, whose constructor throws on failure.
 */
#include "crypto/CSHA512Obj.h"

CSHA512Obj::CSHA512Obj() : CEvpDigestObj("SHA512", "SHA-512 Object") {}
