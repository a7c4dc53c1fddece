/*
 * Builds the attribute array one entry at a time, each call returning the template so that calls
 * can be chained. Numbers, flags and single bytes all go through Bytes, which copies them.
 */
#include "objects/AttributeTemplate.h"

#include <cstring>

AttributeTemplate& AttributeTemplate::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return Bytes(type, &value, sizeof(value));
}

AttributeTemplate& AttributeTemplate::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
  return Byte(type, value ? CK_TRUE : CK_FALSE);
}

AttributeTemplate& AttributeTemplate::Byte(CK_ATTRIBUTE_TYPE type, CK_BYTE value) {
  return Bytes(type, &value, 1);
}

AttributeTemplate& AttributeTemplate::Bytes(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  // No value is read for a zero length, so it may be null.
  if (len == 0) {
    return Empty(type);
  }
  const auto* bytes = static_cast<const unsigned char*>(value);
  values_.emplace_back(bytes, bytes + len);
  // The entry points at the stored copy, never at the caller's memory.
  entries_.push_back(CK_ATTRIBUTE{type, values_.back().data(), len});
  return *this;
}

AttributeTemplate& AttributeTemplate::Empty(CK_ATTRIBUTE_TYPE type) {
  entries_.push_back(CK_ATTRIBUTE{type, nullptr, 0});
  return *this;
}

AttributeTemplate& AttributeTemplate::Unset(CK_ATTRIBUTE_TYPE type, CK_ULONG len) {
  entries_.push_back(CK_ATTRIBUTE{type, nullptr, len});
  return *this;
}
