/*
 * Hands the wipe to Mbed TLS's zeroize after dropping empty requests.
 */
#include "crypto/SecureWipe.h"

#include <mbedtls/platform_util.h>

void SecureWipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  mbedtls_platform_zeroize(p, n);
}
