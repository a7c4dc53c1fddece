#include "core/QmfsHeader.h"

#include <algorithm>
#include <cstring>

#include "core/Utf8Text.h"
#include "platform/ByteUtils.h"

uint32_t QmfsHeader::U32(size_t offset) const { return GetLEUInt32(bytes + offset); }

void QmfsHeader::SetU32(size_t offset, uint32_t value) { PutLEUInt32(bytes + offset, value); }

void QmfsHeader::SetLabel(const char* text, size_t length) {
  // A label cut at the field's size keeps whole characters: the token info must stay UTF-8.
  SetPaddedText(kLabel, kLabelSize, text, WholeCharacterLength(text, std::min(length, kLabelSize)));
}

void QmfsHeader::SetPaddedText(size_t offset, size_t fieldSize, const char* text, size_t length) {
  std::memset(bytes + offset, ' ', fieldSize);
  if (text != nullptr) std::memcpy(bytes + offset, text, std::min(length, fieldSize));
}
