#pragma once

#include <cstddef>
#include <cstdint>

// AES-256 in counter mode: len bytes from in to out (the same buffer or apart) under the
// 32-byte key, the key stream starting at the 16-byte counter block, which is left as it
// was. Encrypting and decrypting are the same call. Nothing of the key stream is left
// behind.
void Aes256CtrCrypt(const uint8_t key[32], const uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t len);
