#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <memory>

struct BigNumClear {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
// An integer of a key: cleared when it is freed.
using BigNum = std::unique_ptr<BIGNUM, BigNumClear>;

// The integer of length big-endian bytes; null when it cannot be had.
BigNum BigNumFromBytes(const unsigned char* bytes, size_t length);
// Both known and equal.
bool BigNumEqual(const BigNum& a, const BigNum& b);
// Unknown or zero.
bool BigNumIsZeroOrUnknown(const BigNum& number);
// The length of the integer's minimal big-endian bytes; 0 when it is unknown.
size_t BigNumLength(const BigNum& number);
// The integer's minimal big-endian bytes into out, which holds BigNumLength of them.
bool BigNumToBytes(const BigNum& number, unsigned char* out, size_t length);
