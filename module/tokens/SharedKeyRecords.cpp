/*
 * Builds the byte records that carry RSA and SM2 keys to a card and locates the numbers in a
 * card's public-key answer. The builders write a tag and length before each number and reverse the
 * numbers that the card wants least significant byte first. The parser goes the other way without
 * copying: it checks the claimed lengths and hands out pointers into the answer.
 */
#include "tokens/SharedKeyRecords.h"

namespace {

void AppendReversed(std::vector<unsigned char>& out, const unsigned char* src, size_t n) {
  for (size_t i = n; i > 0; --i) out.push_back(src[i - 1]);
}

}  // namespace

void CopyReversed(unsigned char* dst, const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

std::vector<unsigned char> BuildRsaPublicRecord(const unsigned char* modulus, size_t modulusLen,
                                                const unsigned char* exponent, size_t exponentLen) {
  // Each length is stored in a single byte, so it must stay below 256: a 128-byte modulus is
  // announced as 82 00 80.
  std::vector<unsigned char> record = {0x00, 0x00, 'E', static_cast<unsigned char>(exponentLen)};
  record.reserve(exponentLen + modulusLen + 8);
  AppendReversed(record, exponent, exponentLen);
  record.insert(record.end(), {'N', 0x82, 0x00, static_cast<unsigned char>(modulusLen)});
  AppendReversed(record, modulus, modulusLen);
  return record;
}

std::vector<unsigned char> BuildRsaPrivateRecord(const unsigned char* exponent, size_t exponentLen,
                                                 const unsigned char* privateExponent, size_t modulusLen) {
  std::vector<unsigned char> record;
  // Reserved up front: a reallocation would leave a copy of the private exponent behind.
  record.reserve(exponentLen + modulusLen + 8);
  record.insert(record.end(), {0x00, 0x00, 'E', static_cast<unsigned char>(exponentLen)});
  record.insert(record.end(), exponent, exponent + exponentLen);
  record.insert(record.end(), {'D', 0x82, 0x00, static_cast<unsigned char>(modulusLen)});
  AppendReversed(record, privateExponent, modulusLen);
  return record;
}

std::vector<unsigned char> BuildSm2KeyRecord(uint8_t tag, const unsigned char* value, size_t len) {
  std::vector<unsigned char> record;
  record.reserve(len + 7);
  // The first byte counts everything after itself, six header bytes and the value: a 32-byte
  // scalar starts 26 0F 00 64 82 00 20.
  record.insert(record.end(), {static_cast<unsigned char>(len + 6), 0x0F, 0x00, tag, 0x82, 0x00,
                               static_cast<unsigned char>(len)});
  record.insert(record.end(), value, value + len);
  return record;
}

bool ParseRsaPublicAnswer(const unsigned char* answer, size_t len, RsaPublicAnswer* out) {
  if (answer == nullptr || out == nullptr || len < 2) return false;
  const size_t e = answer[1];
  // The exponent, two unexamined bytes and the two-byte modulus length.
  if (e + 6 > len) return false;
  // With a 3-byte exponent the length sits at bytes 7 and 8 and the modulus starts at byte 9, so
  // 128 modulus bytes need an answer of 137.
  const size_t n = (size_t{answer[e + 4]} << 8) | answer[e + 5];
  // The check above keeps this subtraction from wrapping below zero.
  if (n > len - (e + 6)) return false;
  // The pointers refer into the caller's answer, which must outlive them; a refused answer leaves
  // *out untouched.
  out->exponent = answer + 2;
  out->exponentLen = e;
  out->modulus = answer + e + 6;
  out->modulusLen = n;
  return true;
}
