#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>

class CP11ObjBase;

// One attribute of a PKCS#11 object: a type and an owned copy of its value. The value
// buffer only grows; bytes it no longer holds are overwritten, since values may be key
// material.
//
// An attribute array (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE) is an array of CK_ATTRIBUTE
// records whose values lie in the application's memory, which is gone after the call:
// the attribute keeps copies of those values too, and its records point at the copies.
class CP11ObjAttr {
 public:
  CP11ObjAttr() = default;
  explicit CP11ObjAttr(CP11ObjBase* owner);
  // Type and a copy of the entry's value; a value that cannot be copied (a null pointer
  // with a length, or a length its type does not allow) leaves the attribute empty.
  CP11ObjAttr(CP11ObjBase* owner, const CK_ATTRIBUTE& entry);
  CP11ObjAttr(CP11ObjBase* owner, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
  virtual ~CP11ObjAttr();

  CP11ObjAttr(const CP11ObjAttr&) = delete;
  CP11ObjAttr& operator=(const CP11ObjAttr&) = delete;

  CK_ATTRIBUTE_TYPE GetType() const { return type_; }
  CK_ULONG GetLength() const { return length_; }
  // The value bytes, or null while the attribute has never held a value.
  const unsigned char* GetValue() const { return value_.get(); }
  // The first 4 value bytes as an unsigned number in host order; 0 for a shorter value.
  uint32_t GetUlong() const;
  // The first value byte; 0 for an empty value.
  uint8_t GetBool() const;
  CP11ObjBase* GetOwner() const { return owner_; }

  // Replaces the value. Length 0 empties it; a null pointer with a length gives
  // CKR_ARGUMENTS_BAD; a numeric type whose length is not 4 or 8, or a flag whose length
  // is not 1, gives CKR_ATTRIBUTE_VALUE_INVALID. An attribute array's records must each
  // have their value (an array inside one is refused: CKR_ATTRIBUTE_VALUE_INVALID); a
  // length that is no whole number of records is kept as bytes. Nothing changes on
  // failure.
  CK_RV SetValue(const void* data, CK_ULONG len);
  CK_RV SetBool(bool value);
  // Takes type and value of a template entry (null entry: CKR_ARGUMENTS_BAD).
  CK_RV Assign(const CK_ATTRIBUTE* entry);
  // A copy that owns all its bytes: an attribute array's records point at values of the
  // copy's own. Null when there is no memory for it.
  std::unique_ptr<CP11ObjAttr> Copy() const;
  // Template comparison, called on the object's attribute with a search template's one:
  // equal lengths, or an 8-byte number from an application against a 4-byte number read
  // from a record (not for serial numbers); then equal bytes over this value's length.
  bool Matches(const CP11ObjAttr& templateAttr) const;

  // Types held as CK_ULONG numbers (4 bytes from records, 8 from applications).
  static bool IsNumericType(CK_ATTRIBUTE_TYPE type);
  // Types held as one CK_BBOOL byte.
  static bool IsBoolType(CK_ATTRIBUTE_TYPE type);
  // Whether a value of that length is acceptable for the type (0 always is).
  static bool IsValidLength(CK_ATTRIBUTE_TYPE type, CK_ULONG len);
  static bool IsArrayType(CK_ATTRIBUTE_TYPE type) { return (type & CKF_ARRAY_ATTRIBUTE) != 0; }
  // IsValidLength, and for an attribute array, that each of its records can be copied.
  static bool IsValidValue(CK_ATTRIBUTE_TYPE type, const void* data, CK_ULONG len);

 private:
  void Wipe(CK_ULONG from);
  CK_RV StoreBytes(const void* data, CK_ULONG len);
  CK_RV StoreArray(const void* data, CK_ULONG len);
  void DropArrayValues();

  CK_ATTRIBUTE_TYPE type_ = 0xFFFFFFFF;
  CK_ULONG length_ = 0;
  std::unique_ptr<unsigned char[]> value_;
  CK_ULONG capacity_ = 0;
  // The values an attribute array's records point at.
  std::unique_ptr<unsigned char[]> arrayValues_;
  CK_ULONG arrayValuesLength_ = 0;
  CP11ObjBase* owner_ = nullptr;
};
