/*
 * Turns a slot event into a flat byte record and back. With a null buffer Serialize only reports
 * the length to allocate; Parse checks both strings before it sets a field, so a refused record
 * leaves the old values whole.
 */
#include "slots/SlotEventRecord.h"

#include <cstring>

#include "platform/ByteUtils.h"

size_t SlotEventRecord::Serialize(uint8_t* out, size_t capacity) const {
  const size_t length = SerializedLength();
  if (out == nullptr) return length;
  if (capacity < length) return 0;
  // The copies below leave out the strings' NULs; this clearing supplies them.
  std::memset(out, 0, length);
  PutLEUInt32(out, slotId);
  PutLEUInt32(out + 4, eventCode);
  PutLEUInt32(out + 8, extra);
  PutLEUInt32(out + 12, deviceCode);
  std::memcpy(out + kFixedSize, devicePath.data(), devicePath.size());
  std::memcpy(out + kFixedSize + devicePath.size() + 1, slotName.data(), slotName.size());
  return length;
}

bool SlotEventRecord::Parse(const uint8_t* in, size_t length) {
  // The shortest record is 18 bytes: the fixed part and the NULs of two empty strings.
  if (in == nullptr || length < kFixedSize + 2) return false;
  const char* text = reinterpret_cast<const char*>(in + kFixedSize);
  const size_t textLength = length - kFixedSize;
  const void* pathEnd = std::memchr(text, '\0', textLength);
  if (pathEnd == nullptr) return false;
  const size_t pathLength = static_cast<const char*>(pathEnd) - text;
  const char* name = text + pathLength + 1;
  const size_t nameRoom = textLength - pathLength - 1;
  // For path "ab" and name "c" the text is 5 bytes, nameRoom is 5 - 2 - 1 = 2, and the NUL must
  // sit at name + 1.
  const void* nameEnd = nameRoom == 0 ? nullptr : std::memchr(name, '\0', nameRoom);
  // The name's NUL must be the record's last byte: a length that says more than the
  // record holds is a lie, like one that says less.
  if (nameEnd == nullptr || static_cast<const char*>(nameEnd) != name + nameRoom - 1) return false;
  slotId = GetLEUInt32(in);
  eventCode = GetLEUInt32(in + 4);
  extra = GetLEUInt32(in + 8);
  deviceCode = GetLEUInt32(in + 12);
  devicePath.assign(text, pathLength);
  slotName.assign(name, nameRoom - 1);
  return true;
}
