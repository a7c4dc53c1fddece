#include "core/QmfsHeader.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteUtils.h"

uint32_t QmfsHeader::U32(size_t offset) const { return GetLEUInt32(bytes + offset); }

void QmfsHeader::SetU32(size_t offset, uint32_t value) { PutLEUInt32(bytes + offset, value); }

void QmfsHeader::SetLabel(const char* text, size_t length) { SetPaddedText(kLabel, kLabelSize, text, length); }

void QmfsHeader::SetPaddedText(size_t offset, size_t fieldSize, const char* text, size_t length) {
  std::memset(bytes + offset, ' ', fieldSize);
  if (text != nullptr) std::memcpy(bytes + offset, text, std::min(length, fieldSize));
}
