/*
 * Stateless helpers that write bytes as hex and reverse, load, store, copy and compare them; the
 * fixed-width loads and stores go through memcpy, so odd addresses are fine.
 */
#include "platform/ByteUtils.h"

#include <cstring>
#include <utility>

bool BytesToHex(const unsigned char* data, int n, char* text, int* textLen) {
  if (data == nullptr || text == nullptr || textLen == nullptr || n < 0) return false;
  if (*textLen < 2 * n) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    // The high nibble comes first: 0x2F gives '2', then 'F'.
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  text[2 * n] = '\0';
  *textLen = 2 * n;
  return true;
}

void ReverseBytes(char* buf, unsigned long n) {
  // Stopping at n / 2 leaves an odd middle byte in place; with n at 0 or 1 nothing is touched.
  for (unsigned long i = 0; i < n / 2; ++i) std::swap(buf[i], buf[n - 1 - i]);
}

uint16_t GetLEUInt16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int32_t GetLEInt32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t GetLEUInt32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void PutLEUInt16(void* p, uint16_t value) { std::memcpy(p, &value, sizeof value); }

void PutLEUInt32(void* p, uint32_t value) { std::memcpy(p, &value, sizeof value); }

int MaskedCompare(const unsigned char* a, const unsigned char* b, unsigned long len, const unsigned char* mask) {
  for (unsigned long i = 0; i < len; ++i) {
    const int left = a[i] & mask[i];
    const int right = b[i] & mask[i];
    // Both sides are 0 to 255, so the difference cannot overflow.
    if (left != right) return left - right;
  }
  return 0;
}

bool CopyIntoRoom(const unsigned char* in, unsigned long len, unsigned char* out, unsigned long* outLen) {
  if (outLen == nullptr || len > *outLen) return false;
  // memcpy must not get null pointers even for zero bytes, so an empty copy skips it.
  if (len != 0) std::memcpy(out, in, len);
  *outLen = len;
  return true;
}
