/*
 * Ties the digest object to Mbed TLS's SHA-384 and names it.
 */
#include "objects/CSHA384Obj.h"

CSHA384Obj::CSHA384Obj() : CMbedDigestObj(MBEDTLS_MD_SHA384, "SHA-384 Object") {}
