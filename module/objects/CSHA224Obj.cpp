/*
 * Ties the digest object to Mbed TLS's SHA-224 and names it.
 */
#include "objects/CSHA224Obj.h"

CSHA224Obj::CSHA224Obj() : CMbedDigestObj(MBEDTLS_MD_SHA224, "SHA-224 Object") {}
