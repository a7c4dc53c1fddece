/*
 * Counts a label's UTF-8 bytes from its code points, without encoding it.
 */
#include "QMNameFormatter.h"

size_t QMNameFormatter::TokenBytes(const std::u32string& text) {
  size_t bytes = 0;
  for (char32_t c : text) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return bytes;
}
