/*
 * Checks pointers and length before writing, then blanks the whole field and lays the text over
 * it.
 */
#include "core/CopyPadded.h"

#include <cstring>

bool CopyPadded(unsigned char* field, const char* text, size_t fieldLength) {
  if (field == nullptr || text == nullptr) return false;
  const size_t length = std::strlen(text);
  if (length > fieldLength) return false;
  std::memset(field, ' ', fieldLength);
  std::memcpy(field, text, length);
  return true;
}
