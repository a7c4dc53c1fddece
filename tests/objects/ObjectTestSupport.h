#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "objects/AttributeTemplate.h"
#include "objects/CP11ObjBase.h"

namespace objtest {

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const unsigned char* data, size_t len) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The attribute's value as bytes (empty when it has none or is missing).
inline Bytes ValueOf(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  if (attr == nullptr || attr->GetLength() == 0) {
    return {};
  }
  return Bytes(attr->GetValue(), attr->GetValue() + attr->GetLength());
}

// The object's record, or empty when it has none.
inline Bytes RecordOf(CP11ObjBase& object) {
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  if (!object.Serialize(&record, &length)) {
    return {};
  }
  return Bytes(record, record + length);
}

// A number read back through C_GetAttributeValue's rules.
inline CK_ULONG NumberOf(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  CK_ULONG value = 0xDEADBEEF;
  CK_ATTRIBUTE entry{type, &value, sizeof(value)};
  return object.GetAttributeValue(&entry, 1) == CKR_OK ? value : 0xDEADBEEF;
}

// Builds a record by hand: id, then triples as given.
class RecordBuilder {
 public:
  explicit RecordBuilder(uint16_t id) { bytes_ = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8)}; }
  RecordBuilder& Triple(uint32_t type, const Bytes& value) { return Raw(type, value.size(), value); }
  // A triple whose length word says declaredLength whatever the value holds.
  RecordBuilder& Raw(uint32_t type, uint32_t declaredLength, const Bytes& value) {
    Put32(type);
    Put32(declaredLength);
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  RecordBuilder& Number(uint32_t type, uint32_t value) {
    Bytes v(4);
    std::memcpy(v.data(), &value, 4);
    return Triple(type, v);
  }
  const Bytes& Get() const { return bytes_; }

 private:
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  Bytes bytes_;
};

}  // namespace objtest
