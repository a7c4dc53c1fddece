#pragma once

#include <p11-kit/pkcs11.h>

// The DER DigestInfo prefixes of PKCS#1 (RFC 3447, 9.2 note 1): a DigestInfo is the
// prefix of its hash followed by the hash value.
struct DigestInfoEntry {
  CK_MECHANISM_TYPE signMechanism;    // the hash-and-sign mechanism, e.g. CKM_SHA256_RSA_PKCS
  CK_MECHANISM_TYPE digestMechanism;  // its hash, e.g. CKM_SHA256
  const unsigned char* prefix;
  CK_ULONG prefixLength;
  CK_ULONG hashLength;
};

// The entry of a hash-and-sign mechanism, or null.
const DigestInfoEntry* FindDigestInfo(CK_MECHANISM_TYPE signMechanism);

// Tells what a CKM_RSA_PKCS input holds by its length and prefix: a DigestInfo of MD2,
// MD5, SHA-1, SHA-256, SHA-384 or SHA-512 (the mechanism of that hash and the prefix
// length), an MD5 and SHA-1 hash joined (36 bytes: CKM_RSA_PKCS, 0), or a bare SHA-1
// or MD5 hash (20 or 16 bytes: the mechanism, 0). Anything else is CKR_DATA_INVALID;
// null data or length 0 is CKR_ARGUMENTS_BAD.
CK_RV RecognizeDigestInfo(const unsigned char* data, CK_ULONG length, CK_MECHANISM_TYPE* mechanism,
                          CK_ULONG* prefixLength);
