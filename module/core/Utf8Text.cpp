#include "core/Utf8Text.h"

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes of the character that starts with this byte; 1 for a byte that starts none.
size_t SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

size_t WholeCharacterLength(const char* text, size_t length) {
  if (text == nullptr || length == 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // The last character starts at most three continuation bytes before the end.
  size_t start = length - 1;
  while (start > 0 && length - start < 4 && IsContinuation(bytes[start])) --start;
  if (IsContinuation(bytes[start])) return length;
  return start + SequenceLength(bytes[start]) > length ? start : length;
}
