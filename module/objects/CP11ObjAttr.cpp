/*
 * Holds one attribute's value as owned bytes and clears old contents before their memory is
 * released or reused. SetValue is the common way in: a plain value goes to StoreBytes, an
 * attribute array to StoreArray. An array's records sit in value_, while the values they point at
 * sit in arrayValues_, so the two must be replaced together and in the right order. The type
 * decides which lengths and which path are allowed, so it has to be set before the value.
 * Allocation failures are returned as codes, not thrown.
 */
#include "objects/CP11ObjAttr.h"

#include <cstring>
#include <new>

#include "crypto/SecureWipe.h"

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner) : owner_(owner) {}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner, const CK_ATTRIBUTE& entry) : type_(entry.type), owner_(owner) {
  SetValue(entry.pValue, entry.ulValueLen);
}

CP11ObjAttr::CP11ObjAttr(CP11ObjBase* owner, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
    : type_(type), owner_(owner) {
  SetValue(value, len);
}

// Both buffers are cleared here because the smart pointers would only free them.
CP11ObjAttr::~CP11ObjAttr() {
  Wipe(0);
  DropArrayValues();
}

void CP11ObjAttr::DropArrayValues() {
  if (arrayValues_) SecureWipe(arrayValues_.get(), arrayValuesLength_);
  arrayValues_.reset();
  arrayValuesLength_ = 0;
}

// Clears up to the capacity, not the length, so that remains of an earlier, longer value go too.
// The length is left for the caller to set.
void CP11ObjAttr::Wipe(CK_ULONG from) {
  if (value_ && from < capacity_) {
    SecureWipe(value_.get() + from, capacity_ - from);
  }
}

uint32_t CP11ObjAttr::GetUlong() const {
  if (length_ < 4) {
    return 0;
  }
  uint32_t value = 0;
  // Copying avoids reading the byte buffer as an aligned integer. Of an 8-byte number, only the
  // first 4 bytes are taken.
  std::memcpy(&value, value_.get(), sizeof(value));
  return value;
}

// The byte is returned as stored, not reduced to 0 or 1, so one-byte values other than flags can
// be read with it.
uint8_t CP11ObjAttr::GetBool() const { return length_ == 0 ? 0 : value_[0]; }

bool CP11ObjAttr::IsNumericType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_MECHANISM_TYPE:
      return true;
    default:
      return false;
  }
}

bool CP11ObjAttr::IsBoolType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE:
      return true;
    default:
      return false;
  }
}

// Empty is valid for every type. Otherwise a number takes 4 or 8 bytes and a flag 1, so a 2-byte
// CKA_MODULUS_BITS is refused; other types take any length.
bool CP11ObjAttr::IsValidLength(CK_ATTRIBUTE_TYPE type, CK_ULONG len) {
  if (len == 0) {
    return true;
  }
  if (IsNumericType(type)) {
    return len == 4 || len == 8;
  }
  if (IsBoolType(type)) {
    return len == 1;
  }
  return true;
}

CK_RV CP11ObjAttr::SetValue(const void* data, CK_ULONG len) {
  if (len != 0 && data == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  // Only a whole number of records is treated as an array; any other length of an array type is
  // stored as plain bytes.
  if (IsArrayType(type_) && len != 0 && len % sizeof(CK_ATTRIBUTE) == 0) {
    return StoreArray(data, len);
  }
  const CK_RV rv = StoreBytes(data, len);
  // The old array values go only once the records that pointed at them have been replaced; a
  // failed store keeps both.
  if (rv == CKR_OK) DropArrayValues();
  return rv;
}

namespace {

// Every record of an attribute array has its value, of a length its type allows, and no
// array inside; *total is the length of all values.
bool RecordsFit(const CK_ATTRIBUTE* records, CK_ULONG count, CK_ULONG* total) {
  *total = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& record = records[i];
    // The length is compared with the room left instead of being added first, so the sum cannot
    // wrap: with 10 left below the maximum, a length of 11 is refused.
    if (CP11ObjAttr::IsArrayType(record.type) || (record.pValue == nullptr && record.ulValueLen != 0) ||
        !CP11ObjAttr::IsValidLength(record.type, record.ulValueLen) || record.ulValueLen > ~CK_ULONG(0) - *total) {
      return false;
    }
    *total += record.ulValueLen;
  }
  return true;
}

// A copy of len bytes of records (a whole number of them), aligned as records are; null
// when there is no memory for it.
std::unique_ptr<CK_ATTRIBUTE[]> CopyRecords(const void* data, CK_ULONG len) {
  std::unique_ptr<CK_ATTRIBUTE[]> records(new (std::nothrow) CK_ATTRIBUTE[len / sizeof(CK_ATTRIBUTE)]);
  if (records) {
    std::memcpy(records.get(), data, len);
  }
  return records;
}

}  // namespace

bool CP11ObjAttr::IsValidValue(CK_ATTRIBUTE_TYPE type, const void* data, CK_ULONG len) {
  if (!IsValidLength(type, len)) {
    return false;
  }
  // Null data or a length that is not whole records passes here, as there are no records to look
  // into; SetValue still refuses null data with a non-zero length.
  if (!IsArrayType(type) || data == nullptr || len % sizeof(CK_ATTRIBUTE) != 0) {
    return true;
  }
  const std::unique_ptr<CK_ATTRIBUTE[]> records = CopyRecords(data, len);
  CK_ULONG total = 0;
  return records && RecordsFit(records.get(), len / sizeof(CK_ATTRIBUTE), &total);
}

// The records are copied, then every value they name; the copied records are made to
// point at the copied values before they replace the old ones.
CK_RV CP11ObjAttr::StoreArray(const void* data, CK_ULONG len) {
  const CK_ULONG count = len / sizeof(CK_ATTRIBUTE);
  std::unique_ptr<CK_ATTRIBUTE[]> records = CopyRecords(data, len);
  if (!records) {
    return CKR_HOST_MEMORY;
  }
  CK_ULONG total = 0;
  if (!RecordsFit(records.get(), count, &total)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::unique_ptr<unsigned char[]> values(new (std::nothrow) unsigned char[total == 0 ? 1 : total]);
  if (!values) {
    return CKR_HOST_MEMORY;
  }
  // The values are packed without gaps: lengths 4, 0 and 1 start at 0, nowhere and 4, and at ends
  // at 5, the total. An empty record gets a null pointer so that it keeps none of the caller's.
  CK_ULONG at = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& record = records[i];
    if (record.ulValueLen == 0) {
      record.pValue = nullptr;
      continue;
    }
    std::memcpy(values.get() + at, record.pValue, record.ulValueLen);
    record.pValue = values.get() + at;
    at += record.ulValueLen;
  }
  // The old values are still alive during this call, so if it fails the previous array stays whole
  // and only the new copies are cleared.
  const CK_RV rv = StoreBytes(records.get(), len);
  if (rv != CKR_OK) {
    SecureWipe(values.get(), total);
    return rv;
  }
  DropArrayValues();
  arrayValues_ = std::move(values);
  arrayValuesLength_ = total;
  return CKR_OK;
}

CK_RV CP11ObjAttr::StoreBytes(const void* data, CK_ULONG len) {
  // An empty value clears the buffer but keeps it and its capacity for the next store.
  if (len == 0) {
    Wipe(0);
    length_ = 0;
    return CKR_OK;
  }
  // Readers take numbers from the first 4 bytes and flags from the first byte; a
  // shorter or odd-sized value would make them read what is not there.
  if (!IsValidLength(type_, len)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (len > capacity_) {
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[len]);
    if (!grown) {
      return CKR_HOST_MEMORY;
    }
    // The new bytes are copied before the old buffer is cleared and freed, so data may point into
    // the current value. A failed allocation has changed nothing by then.
    std::memcpy(grown.get(), data, len);
    Wipe(0);
    value_ = std::move(grown);
    capacity_ = len;
  } else {
    // The source may overlap the buffer, hence memmove. Storing 4 bytes in a capacity of 8 then
    // clears bytes 4 to 7.
    std::memmove(value_.get(), data, len);
    Wipe(len);
  }
  length_ = len;
  return CKR_OK;
}

CK_RV CP11ObjAttr::SetBool(bool value) {
  const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
  return SetValue(&byte, 1);
}

CK_RV CP11ObjAttr::Assign(const CK_ATTRIBUTE* entry) {
  if (entry == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (entry->ulValueLen != 0 && entry->pValue == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!IsValidLength(entry->type, entry->ulValueLen)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The checks above run before the type changes, so an entry they refuse leaves the attribute as
  // it was. SetValue needs the new type to choose the length rule and the path.
  type_ = entry->type;
  return SetValue(entry->pValue, entry->ulValueLen);
}

std::unique_ptr<CP11ObjAttr> CP11ObjAttr::Copy() const {
  std::unique_ptr<CP11ObjAttr> copy(new (std::nothrow) CP11ObjAttr(owner_));
  if (!copy) {
    return nullptr;
  }
  // The type must be in place first, or an array would be stored as plain bytes and its records
  // would go on pointing at this attribute's values.
  copy->type_ = type_;
  // The records of an array point at this attribute's values, which are alive here: the
  // copy takes values of its own as it does from an application's template.
  if (copy->SetValue(value_.get(), length_) != CKR_OK) {
    return nullptr;
  }
  return copy;
}

bool CP11ObjAttr::Matches(const CP11ObjAttr& templateAttr) const {
  const CK_ULONG wanted = templateAttr.GetLength();
  // A number kept in 4 bytes may be searched for with an 8-byte one: stored 03 00 00 00 matches 03
  // followed by seven zeros, as the first 4 bytes are compared. A serial number is excluded
  // because it is a byte string whose length counts.
  const bool recordNumber = wanted == 8 && length_ == 4 && type_ != CKA_SERIAL_NUMBER;
  if (wanted != length_ && !recordNumber) {
    return false;
  }
  // Two empty values match without memcmp, which must not be given null pointers even for a length
  // of 0.
  if (length_ == 0) {
    return true;
  }
  return std::memcmp(value_.get(), templateAttr.GetValue(), length_) == 0;
}
