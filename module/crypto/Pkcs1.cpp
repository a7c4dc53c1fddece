#include "crypto/Pkcs1.h"

#include <cstring>

#include "crypto/RandomBytes.h"

namespace {

constexpr int kOverhead = 11;     // 00, type, at least 8 padding bytes, 00
constexpr int kMinPadding = 8;

bool FitsBlock(const unsigned char* block, int blockLen, const unsigned char* data, int dataLen) {
  if (block == nullptr || dataLen < 0 || blockLen < kOverhead) return false;
  if (dataLen > 0 && data == nullptr) return false;
  return dataLen <= blockLen - kOverhead;
}

// A padding byte of zero would end the padding early; draw again until it is not.
bool RedrawZeroBytes(unsigned char* padding, int count) {
  for (int i = 0; i < count; ++i) {
    while (padding[i] == 0) {
      if (genrate_random_bytes(padding + i, 1) != 1) return false;
    }
  }
  return true;
}

// Both checks: m = b + 1, the expected type, a separator after at least 8 padding bytes,
// and room for the data. Type 1 padding must be all FF: a block with other padding
// bytes is not a signature block.
int CheckBlock(unsigned char* out, int outCapacity, const unsigned char* block, int blockLen, int modulusLen,
               unsigned char type) {
  if (block == nullptr || blockLen < 1 || modulusLen != blockLen + 1 || block[0] != type) return -1;
  int padding = 0;
  const unsigned char* p = block + 1;
  const int scanMax = blockLen - 1;
  while (padding < scanMax && p[padding] != 0x00) {
    if (type == 0x01 && p[padding] != 0xFF) return -1;
    ++padding;
  }
  if (padding == scanMax || padding < kMinPadding) return -1;
  const int dataLen = blockLen - padding - 2;
  if (dataLen > outCapacity) return -1;
  if (dataLen > 0) {
    if (out == nullptr) return -1;
    std::memcpy(out, p + padding + 1, static_cast<size_t>(dataLen));
  }
  return dataLen;
}

}  // namespace

int Pkcs1PadType1(unsigned char* block, int blockLen, const unsigned char* data, int dataLen) {
  if (!FitsBlock(block, blockLen, data, dataLen)) return 0;
  const int padding = blockLen - dataLen - 3;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, static_cast<size_t>(padding));
  block[2 + padding] = 0x00;
  if (dataLen > 0) std::memcpy(block + 3 + padding, data, static_cast<size_t>(dataLen));
  return 1;
}

int Pkcs1PadType2(unsigned char* block, int blockLen, const unsigned char* data, int dataLen) {
  if (!FitsBlock(block, blockLen, data, dataLen)) return 0;
  const int padding = blockLen - dataLen - 3;
  unsigned char* pad = block + 2;
  if (genrate_random_bytes(pad, padding) != padding || !RedrawZeroBytes(pad, padding)) return 0;
  block[0] = 0x00;
  block[1] = 0x02;
  block[2 + padding] = 0x00;
  if (dataLen > 0) std::memcpy(block + 3 + padding, data, static_cast<size_t>(dataLen));
  return 1;
}

int Pkcs1CheckType1(unsigned char* out, int outCapacity, const unsigned char* block, int blockLen, int modulusLen) {
  return CheckBlock(out, outCapacity, block, blockLen, modulusLen, 0x01);
}

int Pkcs1CheckType2(unsigned char* out, int outCapacity, const unsigned char* block, int blockLen, int modulusLen) {
  return CheckBlock(out, outCapacity, block, blockLen, modulusLen, 0x02);
}
