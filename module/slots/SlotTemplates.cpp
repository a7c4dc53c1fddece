#include "slots/SlotTemplates.h"

#include <cstdint>
#include <cstring>
#include <set>

#include "objects/CP11ObjAttr.h"
#include "objects/CP11ObjBase.h"

CK_RV SlotTemplates::GetUlong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value,
                              bool* present) {
  *present = false;
  const CK_ATTRIBUTE* entry = nullptr;
  if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry)) return CKR_OK;
  if (entry->pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (entry->ulValueLen == sizeof(CK_ULONG)) {
    std::memcpy(value, entry->pValue, sizeof(CK_ULONG));
  } else if (entry->ulValueLen == sizeof(uint32_t)) {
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
  if (entry->pValue == nullptr || entry->ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The objects count only CK_TRUE as true.
  *value = *static_cast<const CK_BBOOL*>(entry->pValue) == CK_TRUE;
  return CKR_OK;
}

bool SlotTemplates::HasRepeatedType(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  std::set<CK_ATTRIBUTE_TYPE> seen;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!seen.insert(tmpl[i].type).second) return true;
  }
  return false;
}

CK_RV SlotTemplates::CheckSecretKeyLength(CK_KEY_TYPE keyType, CK_ULONG length) {
  switch (keyType) {
    case CKK_AES:
      return length == 16 || length == 24 || length == 32 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_DES:
      return length == 8 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_DES3:
      return length == 24 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return CKR_OK;
  }
}

CK_RV SlotTemplates::CheckComplete(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_ATTRIBUTE* entry = nullptr;
  CK_ULONG keyType = 0;
  bool present = false;
  const CK_RV rv = GetUlong(tmpl, count, CKA_KEY_TYPE, &keyType, &present);
  if (rv != CKR_OK) return rv;
  if (cls == CKO_SECRET_KEY) {
    if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, CKA_VALUE, &entry)) return CKR_TEMPLATE_INCOMPLETE;
    return present ? CheckSecretKeyLength(keyType, entry->ulValueLen) : CKR_OK;
  }
  if (cls == CKO_PUBLIC_KEY && (!present || keyType == CKK_RSA)) {
    if (!CP11ObjBase::FindTemplateAttribute(tmpl, count, CKA_MODULUS, &entry) ||
        !CP11ObjBase::FindTemplateAttribute(tmpl, count, CKA_PUBLIC_EXPONENT, &entry)) {
      return CKR_TEMPLATE_INCOMPLETE;
    }
  }
  return CKR_OK;
}

bool SlotTemplates::ObjectUlong(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  const CP11ObjAttr* attr = object.GetAttribute(type);
  if (attr == nullptr || (attr->GetLength() != 4 && attr->GetLength() != 8)) return false;
  *value = attr->GetUlong();
  return true;
}

CK_RV SlotTemplates::SetUlong(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return SetBytes(object, type, &value, sizeof value);
}

CK_RV SlotTemplates::SetBytes(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  if (object->GetAttribute(type) != nullptr) return object->SetAttribute(type, value, len);
  CK_ATTRIBUTE entry{type, const_cast<void*>(value), len};
  const CK_RV rv = object->AddAttributes(&entry, 1);
  object->RefreshFlags();
  return rv;
}

CK_RV SlotTemplates::RefuseProvenance(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_ATTRIBUTE* entry = nullptr;
  for (CK_ATTRIBUTE_TYPE type : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
    if (CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry)) return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV SlotTemplates::SetProvenance(CP11ObjBase* key, bool local) {
  auto set = [key](CK_ATTRIBUTE_TYPE type, bool value) {
    if (key->GetAttribute(type) == nullptr) return CKR_OK;
    const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
    return key->SetAttribute(type, &byte, sizeof byte);
  };
  auto flag = [key](CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = key->GetAttribute(type);
    return attr != nullptr && attr->GetBool() == CK_TRUE;
  };
  CK_RV rv = set(CKA_LOCAL, local);
  if (rv == CKR_OK) rv = set(CKA_ALWAYS_SENSITIVE, flag(CKA_SENSITIVE));
  if (rv == CKR_OK) rv = set(CKA_NEVER_EXTRACTABLE, !flag(CKA_EXTRACTABLE));
  return rv;
}
