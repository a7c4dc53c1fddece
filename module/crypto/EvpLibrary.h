#pragma once

#include <openssl/evp.h>

// The module's own OpenSSL library context, holding the default provider, and the digests
// and ciphers fetched from it once for the life of the process. A context of its own keeps
// the module's results independent of the providers and configuration file of the program
// that loads it, and fetching once spares every operation OpenSSL's method look-up.
class EvpLibrary {
 public:
  // The method of that OpenSSL name ("SHA256", "AES-256-CBC"); null when the default
  // provider lacks it or OpenSSL cannot be set up.
  static const EVP_MD* Digest(const char* name);
  static const EVP_CIPHER* Cipher(const char* name);
  // The context itself, for keys made and used in it; null when OpenSSL cannot be set up.
  static OSSL_LIB_CTX* Context();
};
