/*
 * Checks what a caller's attribute template says and writes single attributes of objects. In the
 * readers an absent type is a normal result, while one with a wrong length is an error.
 * CheckComplete reads the key type first and then picks the secret key or the RSA rules.
 * SetProvenance derives its flags from the key's sensitive and extractable attributes, so those
 * must have their final values before it runs. No state is kept between calls.
 */
#include "slots/SlotTemplates.h"

#include <cstdint>
#include <cstring>
#include <set>

#include "objects/CP11ObjAttr.h"
#include "objects/CP11ObjBase.h"

// *value is written only when *present becomes true, so a caller must look at *present before
// using the number.
CK_RV SlotTemplates::GetUlong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value,
                              bool* present) {
  *present = false;
  const CK_ATTRIBUTE* entry = nullptr;
  if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry)) return CKR_OK;
  if (entry->pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (entry->ulValueLen == sizeof(CK_ULONG)) {
    // Copied bytewise because a caller's pointer need not be aligned for a CK_ULONG.
    std::memcpy(value, entry->pValue, sizeof(CK_ULONG));
  } else if (entry->ulValueLen == sizeof(uint32_t)) {
    // The detour through a 32-bit variable widens the number with zeros. Copying 4 bytes straight
    // into a wider *value would leave its other bytes as they were.
    uint32_t narrow = 0;
    std::memcpy(&narrow, entry->pValue, sizeof narrow);
    *value = narrow;
  } else {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  *present = true;
  return CKR_OK;
}

CK_RV SlotTemplates::GetBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool fallback,
                             bool* value) {
  *value = fallback;
  const CK_ATTRIBUTE* entry = nullptr;
  if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry)) return CKR_OK;
  // *value already holds the fallback here, so it is defined even when an error is returned.
  if (entry->pValue == nullptr || entry->ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The objects count only CK_TRUE as true.
  *value = *static_cast<const CK_BBOOL*>(entry->pValue) == CK_TRUE;
  return CKR_OK;
}

bool SlotTemplates::HasRepeatedType(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  std::set<CK_ATTRIBUTE_TYPE> seen;
  for (CK_ULONG i = 0; i < count; ++i) {
    // insert reports false in second when the type is already in the set; an empty template has no
    // repeats.
    if (!seen.insert(tmpl[i].type).second) return true;
  }
  return false;
}

CK_RV SlotTemplates::CheckSecretKeyLength(CK_KEY_TYPE keyType, CK_ULONG length) {
  // A key without a single byte keys nothing.
  if (length == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  switch (keyType) {
    case CKK_RC4:
      return length <= 256 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_RC2:
      return length <= 128 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_AES:
      return length == 16 || length == 24 || length == 32 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_DES:
      return length == 8 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_DES3:
      return length == 24 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      // Key types without a rule above pass with any length but zero.
      return CKR_OK;
  }
}

namespace {

// The RSA moduli a key may have: from the smallest any token of the module takes to the
// largest its software arithmetic works with.
constexpr CK_ULONG kMinRsaModulusBits = 512;
constexpr CK_ULONG kMaxRsaModulusBits = 8192;

bool Has(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* entry = nullptr;
  return CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry);
}

// The bits of a big-endian number without its leading zeros; 0 for no value.
CK_ULONG SignificantBits(const CK_ATTRIBUTE& entry) {
  if (entry.pValue == nullptr) return 0;
  const auto* bytes = static_cast<const unsigned char*>(entry.pValue);
  CK_ULONG at = 0;
  while (at < entry.ulValueLen && bytes[at] == 0) ++at;
  // An empty value or one of zeros alone has no top byte to look at, and the shift loop below
  // needs a byte that is not zero to end.
  if (at == entry.ulValueLen) return 0;
  // For 00 01 00 01, at is 1 and three bytes give 24 bits; the top byte 01 needs seven shifts to
  // bring its bit to the top, which leaves 17.
  CK_ULONG bits = 8 * (entry.ulValueLen - at);
  for (unsigned char top = bytes[at]; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1)) --bits;
  return bits;
}

// What an RSA key of the class cannot work without: its modulus, the public exponent of
// a public key, the private exponent or both primes of a private key. Each given number
// must be one: a modulus of a size RSA has, an exponent that is not zero.
CK_RV CheckRsaKey(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_ATTRIBUTE* modulus = nullptr;
  if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, CKA_MODULUS, &modulus)) return CKR_TEMPLATE_INCOMPLETE;
  if (cls == CKO_PUBLIC_KEY && !Has(tmpl, count, CKA_PUBLIC_EXPONENT)) return CKR_TEMPLATE_INCOMPLETE;
  // Both primes together can stand in for the private exponent; one prime alone cannot.
  if (cls == CKO_PRIVATE_KEY && !Has(tmpl, count, CKA_PRIVATE_EXPONENT) &&
      !(Has(tmpl, count, CKA_PRIME_1) && Has(tmpl, count, CKA_PRIME_2))) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Leading zeros do not count towards the size: 129 bytes that start with 00 80 are a 1024-bit
  // modulus.
  const CK_ULONG bits = SignificantBits(*modulus);
  if (bits < kMinRsaModulusBits || bits > kMaxRsaModulusBits) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Which exponents must be there was settled above, so an absent one passes here and a given one
  // must not be zero, even where the class did not require it.
  for (CK_ATTRIBUTE_TYPE type : {CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT}) {
    const CK_ATTRIBUTE* exponent = nullptr;
    if (CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &exponent) && SignificantBits(*exponent) == 0) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

}  // namespace

CK_RV SlotTemplates::CheckComplete(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_ATTRIBUTE* entry = nullptr;
  CK_ULONG keyType = 0;
  bool present = false;
  const CK_RV rv = GetUlong(tmpl, count, CKA_KEY_TYPE, &keyType, &present);
  if (rv != CKR_OK) return rv;
  if (cls == CKO_SECRET_KEY) {
    if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, CKA_VALUE, &entry)) return CKR_TEMPLATE_INCOMPLETE;
    // Without a key type there is no algorithm to measure the value against, so its presence is
    // enough.
    return present ? CheckSecretKeyLength(keyType, entry->ulValueLen) : CKR_OK;
  }
  // A public or private key that names no type is held to the RSA rules. Other key types and other
  // classes pass without further checks.
  if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && (!present || keyType == CKK_RSA)) {
    return CheckRsaKey(cls, tmpl, count);
  }
  return CKR_OK;
}

bool SlotTemplates::ObjectUlong(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  // The length is checked before GetUlong reads the number; on false *value is left alone.
  if (attr == nullptr || (attr->GetLength() != 4 && attr->GetLength() != 8)) return false;
  *value = attr->GetUlong();
  return true;
}

CK_RV SlotTemplates::SetUlong(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return SetBytes(object, type, &value, sizeof value);
}

CK_RV SlotTemplates::SetBytes(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  // An attribute the object already has is set in place. A new one goes through AddAttributes, and
  // the object's flags are refreshed afterwards, whatever that returned.
  if (object->GetAttribute(type) != nullptr) return object->SetAttribute(type, value, len);
  CK_ATTRIBUTE entry{type, const_cast<void*>(value), len};
  const CK_RV rv = object->AddAttributes(&entry, 1);
  object->RefreshFlags();
  return rv;
}

CK_RV SlotTemplates::RefuseProvenance(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_ATTRIBUTE* entry = nullptr;
  for (CK_ATTRIBUTE_TYPE type : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
    // Being named is enough for a refusal: the value is not read, so even CK_FALSE is turned down.
    if (CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry)) return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV SlotTemplates::SetProvenance(CP11ObjBase* key, bool local) {
  auto set = [key](CK_ATTRIBUTE_TYPE type, bool value) {
    // An attribute the key does not have is skipped as a success, so one routine serves key
    // classes with different attributes.
    if (key->GetAttribute(type) == nullptr) return CKR_OK;
    const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
    return key->SetAttribute(type, &byte, sizeof byte);
  };
  auto flag = [key](CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = key->GetAttribute(type);
    // A missing attribute reads as false; with no CKA_EXTRACTABLE, an existing
    // CKA_NEVER_EXTRACTABLE therefore becomes true.
    return attr != nullptr && attr->GetBool() == CK_TRUE;
  };
  // The first failure stops the sequence, and attributes set before it keep their new values.
  CK_RV rv = set(CKA_LOCAL, local);
  if (rv == CKR_OK) rv = set(CKA_ALWAYS_SENSITIVE, flag(CKA_SENSITIVE));
  if (rv == CKR_OK) rv = set(CKA_NEVER_EXTRACTABLE, !flag(CKA_EXTRACTABLE));
  return rv;
}
