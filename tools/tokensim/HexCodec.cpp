/*
 * Turns bytes into upper-case hexadecimal text and back, with no state kept between calls.
 * Decoding is all or nothing: one bad character or a digit without a partner gives no bytes at
 * all.
 */
#include "tokensim/HexCodec.h"

namespace tokensim {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexCodec::Encode(const uint8_t* data, size_t n, const char* separator) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) text += separator;
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

std::string HexCodec::Encode(const std::vector<uint8_t>& data, const char* separator) {
  return Encode(data.data(), data.size(), separator);
}

std::optional<std::vector<uint8_t>> HexCodec::Decode(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Holds the first digit of a pair until its partner comes, -1 when none is pending: 4 then F
  // gives 4 << 4 | 15 = 0x4F. A space leaves it alone, so "4 F" reads the same.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = DigitValue(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace tokensim
