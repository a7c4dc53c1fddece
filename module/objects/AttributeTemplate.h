#pragma once

#include <p11-kit/pkcs11.h>

#include <deque>
#include <vector>

#include "crypto/ZeroingAllocator.h"

// A CK_ATTRIBUTE array that owns the values its entries point to: the default tables of
// the object classes and the look-up templates built inside the module.
class AttributeTemplate {
 public:
  AttributeTemplate() = default;
  AttributeTemplate(const AttributeTemplate&) = delete;
  AttributeTemplate& operator=(const AttributeTemplate&) = delete;

  // An 8-byte CK_ULONG, as applications give numbers.
  AttributeTemplate& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  AttributeTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value);
  AttributeTemplate& Byte(CK_ATTRIBUTE_TYPE type, CK_BYTE value);
  AttributeTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
  AttributeTemplate& Empty(CK_ATTRIBUTE_TYPE type);
  // An entry with a length but no value: the attribute it creates starts out empty.
  AttributeTemplate& Unset(CK_ATTRIBUTE_TYPE type, CK_ULONG len);

  const CK_ATTRIBUTE* Data() const { return entries_.data(); }
  CK_ATTRIBUTE* Data() { return entries_.data(); }
  CK_ULONG Count() const { return entries_.size(); }

 private:
  std::vector<CK_ATTRIBUTE> entries_;
  std::deque<SecretBytes> values_;  // a deque keeps earlier values where they are
};
