/*
 * Picks MD2 from mbed TLS by its type constant.
 */
#include "crypto/CMD2Obj.h"

CMD2Obj::CMD2Obj() : CMbedDigestObj(MBEDTLS_MD_MD2, "MD2 Object") {}
