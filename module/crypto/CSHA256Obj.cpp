/*
 * Binds the EVP base to SHA-256 through OpenSSL's algorithm name.
 */
#include "crypto/CSHA256Obj.h"

CSHA256Obj::CSHA256Obj() : CEvpDigestObj("SHA256", "SHA-256 Object") {}
