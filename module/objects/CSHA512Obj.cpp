/*
 * Ties the digest object to Mbed TLS's SHA-512 and names it.
 */
#include "objects/CSHA512Obj.h"

CSHA512Obj::CSHA512Obj() : CMbedDigestObj(MBEDTLS_MD_SHA512, "SHA-512 Object") {}
