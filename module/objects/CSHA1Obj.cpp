/*
 * Ties the digest object to Mbed TLS's SHA-1 and names it.
 */
#include "objects/CSHA1Obj.h"

CSHA1Obj::CSHA1Obj() : CMbedDigestObj(MBEDTLS_MD_SHA1, "SHA-1 Object") {}
