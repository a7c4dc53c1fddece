#pragma once

#include <p11-kit/pkcs11.h>

class ApduCommand;

// Encodes a command into ISO/IEC 7816-4 bytes, with no protection (kind 0), a command MAC
// (kind 1) or encrypted data and a MAC (kind 2), the MAC chained from iv (the card's
// challenge). Single DES for an 8-byte key, two-key triple DES for a 16-byte key.
// *outLen holds the capacity of out on entry and the encoded length on return.
// 0, or CKR_ARGUMENTS_BAD (nothing usable written) for a command that cannot be encoded
// safely: Lc differing from the data, a result longer than the capacity, a protected
// command without data or key, a MAC input over 255 bytes, an encryption larger than
// its work area, a key length other than 8 or 16, or an unknown kind.
CK_RV SerializeApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                    const unsigned char* key, unsigned long keyLen, const unsigned char iv[8], unsigned int smKind);
