#pragma once

#include <cstddef>

// The MD5 digest of len bytes into the 16 bytes of digest: the token families' PIN
// digests and nothing that needs a secure hash.
void Md5Digest(const unsigned char* data, size_t len, unsigned char digest[16]);
