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

// The bank token's kind 3: the command as for kind 0 (no Le), its length byte raised to the
// data length plus one padded to the next multiple of 8 (a whole block more when it is one
// already), and the 8-byte challenge iv encrypted in ECB form under the key (8 bytes single
// DES, 16 bytes two-key triple DES) written over the first 8 bytes after the length byte;
// no MAC. 0, or CKR_ARGUMENTS_BAD for another key length, a length byte over 255 or a
// result longer than the capacity.
CK_RV SerializeChallengeApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                             const unsigned char* key, unsigned long keyLen, const unsigned char iv[8]);
