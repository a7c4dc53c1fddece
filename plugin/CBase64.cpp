/*
 * Converts bytes to base64 text and back over one alphabet string, which Encode indexes and
 * ValueOf searches. Decode gathers its result in a vector before it looks at the caller's buffer,
 * so the size it reports is exact and a short buffer is left unwritten.
 */
#include "CBase64.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  // Padding counts as zero bits so that it fills up its group; Decode takes the surplus bytes off
  // at the end.
  if (c == '=') return 0;
  const char* at = std::strchr(kAlphabet, c);
  // strchr also finds the terminating zero of the alphabet, hence the separate test for it.
  return c != '\0' && at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

int CBase64::Encode(const unsigned char* in, size_t length, char* out, size_t* outLength) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and the zero makes 9.
  const size_t needed = (length + 2) / 3 * 4;
  if (outLength == nullptr || out == nullptr || (in == nullptr && length != 0)) return 1;
  if (*outLength < needed + 1) {
    *outLength = needed + 1;
    return 1;
  }
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    // Missing bytes count as zero: the single byte 0x41 gives 0x410000, indexes 16 and 16, and so
    // "QQ==".
    const unsigned group = in[i] << 16 | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
    out[o++] = kAlphabet[group >> 18 & 0x3F];
    out[o++] = kAlphabet[group >> 12 & 0x3F];
    out[o++] = left > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  out[o] = '\0';
  *outLength = o;
  return 0;
}

int CBase64::Decode(const char* in, unsigned char* out, size_t* outLength) {
  if (in == nullptr || outLength == nullptr) return 1;
  std::vector<unsigned char> bytes;
  unsigned group = 0;
  int count = 0;
  char lastTwo[2] = {0, 0};  // the last two characters that were not skipped
  for (const char* p = in; *p != '\0'; ++p) {
    const int value = ValueOf(*p);
    if (value < 0) continue;
    lastTwo[0] = lastTwo[1];
    lastTwo[1] = *p;
    group = group << 6 | static_cast<unsigned>(value);
    if (++count == 4) {
      bytes.insert(bytes.end(), {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                                 static_cast<unsigned char>(group)});
      group = 0;
      count = 0;
    }
  }
  // "QQ==" has decoded to 41 00 00 by now; its two "=" remove the two zero bytes.
  for (char c : lastTwo) {
    if (c == '=' && !bytes.empty()) bytes.pop_back();
  }
  if (out == nullptr || *outLength < bytes.size()) {
    *outLength = bytes.size();
    return 1;
  }
  std::copy(bytes.begin(), bytes.end(), out);
  *outLength = bytes.size();
  return 0;
}
