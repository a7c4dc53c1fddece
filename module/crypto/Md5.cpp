/*
 * Computes an MD5 digest in one call to Mbed TLS.
 */
#include "crypto/Md5.h"

#include <mbedtls/md5.h>

void Md5Digest(const unsigned char* data, size_t len, unsigned char digest[16]) {
  mbedtls_md5_ret(data, len, digest);
}
