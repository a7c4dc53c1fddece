/*
 * Supplies the constructor through which a SHA-256 digest object is set up.
 */
#include "objects/CSHA256Obj.h"

CSHA256Obj::CSHA256Obj() : CMbedDigestObj(MBEDTLS_MD_SHA256, "SHA-256 Object") {}
