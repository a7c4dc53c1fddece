#pragma once

#include <p11-kit/pkcs11.h>

// The SM2 user hash Z = SM3(ENTL || ID || a || b || Gx || Gy || Px || Py) over the
// recommended SM2 curve, the default user id "1234567812345678" (ENTL 128 bits) and a
// public point 04 || X || Y. An SM2 signature signs SM3(Z || message).
constexpr CK_ULONG kSm2ZLength = 32;
constexpr CK_ULONG kSm2PointLength = 65;

// Writes the 32 bytes of Z to out (null: only the length is reported); returns the
// length, or 0 for a point that is not 65 bytes beginning 04.
CK_ULONG ComputeSm2Z(const unsigned char* point, CK_ULONG pointLength, unsigned char* out);
