/*
 * Wraps OpenSSL integers in an owning pointer whose null means unknown; BigNumToBytes alone needs
 * a known number.
 */
#include "crypto/BigNum.h"

BigNum BigNumFromBytes(const unsigned char* bytes, size_t length) {
  return BigNum(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

// Two unknown integers do not count as equal.
bool BigNumEqual(const BigNum& a, const BigNum& b) { return a != nullptr && b != nullptr && BN_cmp(a.get(), b.get()) == 0; }

bool BigNumIsZeroOrUnknown(const BigNum& number) { return number == nullptr || BN_is_zero(number.get()); }

size_t BigNumLength(const BigNum& number) {
  return number == nullptr ? 0 : static_cast<size_t>(BN_num_bytes(number.get()));
}

// Leading zeros are dropped: the value 0x00FF writes one byte, so only length 1 gives true.
bool BigNumToBytes(const BigNum& number, unsigned char* out, size_t length) {
  return BN_bn2bin(number.get(), out) == static_cast<int>(length);
}
