/*
 * Represents an X.509 certificate and links it to its keys and container by two things: the public
 * key decoded from CKA_VALUE and the name in CKA_CONTAINER_NAME. ObjectsOfMyKey searches the
 * owning slot for objects that carry both, and FindContainerPosition and HasKeyPair draw their
 * answers from that list. When a certificate is read from a record, its name and trust are taken
 * from the slot's container if it has one, so the owner must be set before Deserialize.
 */
#include "objects/CP11Obj_Cert.h"

#include <vector>

#include "core/VendorDefs.h"
#include "crypto/CertificateKey.h"
#include "objects/AttributeTemplate.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CStoreOwner.h"
#include "objects/ContainerName.h"

namespace {

// The key of the certificate in the object's value.
CertificateKey KeyOf(const CP11ObjAttr* value) {
  // A missing value becomes a key over no bytes, so callers need only the checks they make for an
  // undecodable certificate.
  if (value == nullptr) {
    return CertificateKey(nullptr, 0);
  }
  return CertificateKey(value->GetValue(), value->GetLength());
}

bool IsAsymmetricKey(const CP11ObjBase& object) {
  const CP11ObjAttr* cls = object.GetAttribute(CKA_CLASS);
  const CP11ObjAttr* type = object.GetAttribute(CKA_KEY_TYPE);
  if (cls == nullptr || type == nullptr) {
    return false;
  }
  // An SM2 key carries CKK_SM2 when an application's template gave the type and the stored form
  // when it was read from a record, so both count.
  const CK_ULONG keyType = type->GetUlong();
  return (cls->GetUlong() == CKO_PUBLIC_KEY || cls->GetUlong() == CKO_PRIVATE_KEY) &&
         (keyType == CKK_RSA || keyType == CKK_SM2 || keyType == CKK_SM2_STORED);
}

}  // namespace

CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
  SetTypeName("Certificate Object");
  AttributeTemplate extra;
  // Kept as extra attributes, these two can be read but are not written to records or used in
  // searches, and a creation template that names them is refused.
  extra.Ulong(CKA_CERTIFICATE_CATEGORY, 0).Empty(CKA_CHECK_VALUE);
  AddExtraAttributes(extra.Data(), extra.Count());
}

CK_RV CP11Obj_Cert::ApplyDefaultTemplate() {
  AttributeTemplate defaults;
  // This table also limits creation templates: UpdateAttributes refuses a standard type that is
  // not listed, which is why attributes without a value are declared empty.
  defaults.Ulong(CKA_CLASS, CKO_CERTIFICATE)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_LABEL)
      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .Empty(CKA_SUBJECT)
      .Empty(CKA_ID)
      .Empty(CKA_ISSUER)
      .Empty(CKA_SERIAL_NUMBER)
      .Empty(CKA_VALUE)
      .Empty(CKA_CONTAINER_NAME)
      .Bool(CKA_TRUSTED, true);
  return AddAttributes(defaults.Data(), defaults.Count());
}

bool CP11Obj_Cert::IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const {
  // Trust and container name follow the container, from which Deserialize sets them.
  return CP11ObjBase::IsAttributeModifiable(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME;
}

bool CP11Obj_Cert::SerializeWithoutContainer(const unsigned char** record, CK_ULONG* length) {
  // Both omitted attributes can be regained on reading, when Deserialize finds the certificate's
  // container.
  if (record == nullptr || length == nullptr || !BuildRecord(nullptr, nullptr, {CKA_CONTAINER_NAME, CKA_TRUSTED})) {
    return false;
  }
  HandOutRecord(record, length);
  return true;
}

CK_RV CP11Obj_Cert::ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const CK_RV rv = UpdateAttributes(tmpl, count);
  if (rv != CKR_OK) {
    return rv;
  }
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // A name of 0 or 1 byte counts as not given.
  if (name->GetLength() > 1) {
    return CKR_OK;
  }
  return SetContainerNameFromLabel(*this);
}

CK_RV CP11Obj_Cert::SetDefaultContainerName(int mode) {
  return ApplyDefaultContainerName(*this, mode, 0, [this] {
    // Only RSA certificates get a name this way; a value that yields no RSA modulus makes the
    // callback fail with CKR_TEMPLATE_INCONSISTENT.
    const CertificateKey key = KeyOf(GetAttribute(CKA_VALUE));
    std::vector<unsigned char> modulus;
    if (!key.RsaModulus(&modulus)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    return SetContainerNameFromDigest(*this, modulus.data(), modulus.size());
  });
}

int CP11Obj_Cert::FindContainerPosition() {
  // Set before the first return, so a certificate that cannot be decoded leaves the RSA kind and
  // no result of an earlier call.
  keyKind_ = kRsaKeyKind;
  const CertificateKey key = KeyOf(GetAttribute(CKA_VALUE));
  if (!key.Decoded()) {
    return 0;
  }
  std::vector<unsigned char> keyBytes;
  if (key.IsSm2()) {
    // An SM2 key object holds the point 04 || X || Y, which is what the certificate's
    // subject-public-key bits are.
    keyKind_ = kSm2KeyKind;
    if (!key.PublicKeyBits(&keyBytes)) {
      return 0;
    }
  } else if (!key.RsaModulus(&keyBytes)) {
    return 0;
  }
  for (CP11ObjBase* object : ObjectsOfMyKey(keyBytes)) {
    if (!IsAsymmetricKey(*object)) {
      continue;
    }
    const auto* asymmetric = dynamic_cast<const CP11AsymKeyObj*>(object);
    const int index = asymmetric == nullptr ? 0 : asymmetric->GetContainerIndex();
    // A key at index 1 or 2 puts the certificate at 3, and one at 4 or 5 puts it at 6. With
    // another index the search goes on, and 0 means no position was found.
    if (index == 1 || index == 2) {
      return 3;
    }
    if (index == 4 || index == 5) {
      return 6;
    }
  }
  return 0;
}

bool CP11Obj_Cert::HasKeyPair() {
  const CertificateKey key = KeyOf(GetAttribute(CKA_VALUE));
  std::vector<unsigned char> modulus;
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  // An empty name must be ruled out, because it would match the keys that have no name either.
  if (!key.RsaModulus(&modulus) || name == nullptr || name->GetLength() == 0) {
    return false;
  }
  // A public and a private key each hold the modulus, so a full pair gives two matches. The class
  // of the matches is not checked.
  return ObjectsOfMyKey(modulus).size() >= 2;
}

std::vector<CP11ObjBase*> CP11Obj_Cert::ObjectsOfMyKey(const std::vector<unsigned char>& keyBytes) const {
  CStoreOwner* slot = GetOwner();
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (slot == nullptr || name == nullptr) {
    return {};
  }
  AttributeTemplate lookup;
  lookup.Bytes(CKA_MODULUS, keyBytes.data(), keyBytes.size()).Bytes(CKA_CONTAINER_NAME, name->GetValue(), name->GetLength());
  // A temporary object that only carries the search template and is not added to the slot.
  // SetTemplate leaves it with exactly the key bytes and the name, and both must match.
  CP11ObjBase pattern(0);
  if (pattern.SetTemplate(lookup.Data(), lookup.Count()) != CKR_OK) {
    return {};
  }
  std::vector<CP11ObjBase*> matching;
  // The pointers collected are the slot's own objects; the caller does not own them.
  for (CP11ObjBase* object : slot->GetObjects()) {
    if (object != nullptr && object->MatchTemplate(pattern)) {
      matching.push_back(object);
    }
  }
  return matching;
}

CK_RV CP11Obj_Cert::Deserialize(bool isPublic, const unsigned char* record, CK_ULONG length) {
  CK_RV rv = CP11ObjBase::Deserialize(isPublic, record, length);
  if (rv != CKR_OK) {
    return rv;
  }
  CStoreOwner* slot = GetOwner();
  if (slot == nullptr) {
    return CKR_DEVICE_REMOVED;
  }
  // The lookup needs the handle, which the base class has just taken from the record's object id.
  CP11Obj_Container* container = slot->FindContainerOfObject(GetHandle());
  // Without a container the certificate keeps the name and trust it already has.
  if (container == nullptr) {
    return CKR_OK;
  }
  const CP11ObjAttr* containerName = container->GetAttribute(CKA_CONTAINER_NAME);
  CP11ObjAttr* trusted = GetAttribute(CKA_TRUSTED);
  // All three attributes are checked before the first is changed.
  if (containerName == nullptr || trusted == nullptr || GetAttribute(CKA_CONTAINER_NAME) == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  rv = trusted->SetBool(true);
  if (rv != CKR_OK) {
    return rv;
  }
  return SetAttribute(CKA_CONTAINER_NAME, containerName->GetValue(), containerName->GetLength());
}
