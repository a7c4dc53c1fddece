#pragma once

#include <p11-kit/pkcs11.h>

// The digital envelope that carries an RSA key pair to the token:
//   SEQUENCE { INTEGER version, OID, OID, OCTET STRING (128) session key encrypted with
//              the unwrapping key, OCTET STRING the RSAPrivateKey encrypted with 3DES-ECB
//              under the session key }
// Tags are matched by number only; nothing may follow the fifth element inside the
// SEQUENCE, and what follows the SEQUENCE is not looked at.
struct KeyEnvelope {
  struct Element {
    const unsigned char* value = nullptr;
    int length = 0;
  };
  static constexpr int kElements = 5;
  static constexpr int kSessionKeyLength = 128;
  Element elements[kElements];

  const Element& EncryptedSessionKey() const { return elements[3]; }
  const Element& EncryptedPrivateKey() const { return elements[4]; }
};

// The integers of an RSAPrivateKey (PKCS#1) after its version: modulus, public exponent,
// private exponent, prime 1, prime 2, exponent 1, exponent 2, coefficient. Each points
// into the parsed buffer, without the zero bytes that lead its DER form (so a value keeps
// every byte that carries its magnitude).
struct RsaPrivateKeyParts {
  enum Index { kModulus, kPublicExponent, kPrivateExponent, kPrime1, kPrime2, kExponent1, kExponent2, kCoefficient };
  static constexpr int kParts = 8;
  KeyEnvelope::Element parts[kParts];
};

bool ParseKeyEnvelope(const unsigned char* data, CK_ULONG length, KeyEnvelope* out);
bool ParseRsaPrivateKey(const unsigned char* data, CK_ULONG length, RsaPrivateKeyParts* out);
