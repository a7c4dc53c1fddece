#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "objects/AttributeTemplate.h"
#include "objects/CP11ObjBase.h"
#include "support/OpenSslOracle.h"
#include "tokensim/HexCodec.h"

namespace objtest {

using Bytes = std::vector<unsigned char>;
// OpenSSL, the oracle of the object tests, and the hex of their vectors.
namespace oracle = talmor::test::oracle;
using oracle::Hex;

inline std::string ToHex(const unsigned char* data, size_t len) { return tokensim::HexCodec::Encode(data, len); }
inline std::string ToHex(const Bytes& data) { return tokensim::HexCodec::Encode(data); }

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

// An object of that class as C_CreateObject makes it: its defaults, then the template.
template <typename Object>
std::unique_ptr<Object> NewObject(const AttributeTemplate& tmpl, CK_SLOT_ID slot = 1) {
  auto object = std::make_unique<Object>(slot);
  EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(object->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
  return object;
}

// Every part of an RSA private key, as a template gives them.
inline void AddPrivateParts(AttributeTemplate& t, const oracle::RsaParts& k) {
  t.Bytes(CKA_MODULUS, k.n.data(), k.n.size())
      .Bytes(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size())
      .Bytes(CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size())
      .Bytes(CKA_PRIME_1, k.p.data(), k.p.size())
      .Bytes(CKA_PRIME_2, k.q.data(), k.q.size())
      .Bytes(CKA_EXPONENT_1, k.dp.data(), k.dp.size())
      .Bytes(CKA_EXPONENT_2, k.dq.data(), k.dq.size())
      .Bytes(CKA_COEFFICIENT, k.qinv.data(), k.qinv.size());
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

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary directory removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/talmor-objects-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace objtest
