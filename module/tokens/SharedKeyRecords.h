#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The key records and card answers that both token families share: the first family's
// forms, which the bank token's key commands and the driver base use as well. Numbers
// travel least significant byte first unless said otherwise.

// Public-key record of an RSA key up to 1024 bits:
//   00 00 'E' len(e) e(reversed) 'N' 82 00 len(n) n(reversed).
std::vector<unsigned char> BuildRsaPublicRecord(const unsigned char* modulus, size_t modulusLen,
                                                const unsigned char* exponent, size_t exponentLen);

// Private-key record of an RSA key below 1032 bits. The public exponent goes as passed
// (most significant byte first), the private exponent (modulusLen bytes) reversed:
//   00 00 'E' len(e) e 'D' 82 00 modulusLen d(reversed).
std::vector<unsigned char> BuildRsaPrivateRecord(const unsigned char* exponent, size_t exponentLen,
                                                 const unsigned char* privateExponent, size_t modulusLen);

// SM2 key record: the length of what follows, 0F 00 tag 82 00 len, then the value
// (tag 51 with the 65-byte point 04 X Y, tag 64 with the 32-byte scalar).
inline constexpr uint8_t kSm2PointTag = 0x51;
inline constexpr uint8_t kSm2ScalarTag = 0x64;
std::vector<unsigned char> BuildSm2KeyRecord(uint8_t tag, const unsigned char* value, size_t len);

// Where the exponent and the modulus sit in the card's answer to a public-key read:
// byte 1 the exponent length E, the exponent from byte 2, the modulus length big-endian
// at bytes E + 4 and E + 5, the modulus from byte E + 6, both least significant byte first.
struct RsaPublicAnswer {
  const unsigned char* exponent = nullptr;
  size_t exponentLen = 0;
  const unsigned char* modulus = nullptr;
  size_t modulusLen = 0;
};
// False when the lengths the answer claims do not fit in it.
bool ParseRsaPublicAnswer(const unsigned char* answer, size_t len, RsaPublicAnswer* out);

// Copies n bytes in reverse order (dst and src must not overlap).
void CopyReversed(unsigned char* dst, const unsigned char* src, size_t n);
