/*
 * Selects MD5 in the shared mbed TLS digest base class.
 */
#include "objects/CMD5Obj.h"

CMD5Obj::CMD5Obj() : CMbedDigestObj(MBEDTLS_MD_MD5, "MD5 Object") {}
