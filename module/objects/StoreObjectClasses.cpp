/*
 * Makes an empty object of the C++ class that fits a token record, and finds default container
 * names and positions for certificates and asymmetric keys. Make switches on a class number such
 * as RecordClass reads, and looks into the record itself only for a certificate or secret-key
 * type; it does not load the attributes into the object. The name and position functions go by the
 * object's C++ type instead.
 */
#include "objects/CCardKeyObj.h"
#include "objects/StoreObjectClasses.h"

#include <new>

#include "core/VendorDefs.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CRC2KeyObj.h"
#include "objects/CRC4KeyObj.h"
#include "platform/ByteUtils.h"

namespace {

// A number attribute of a record; false when absent or not 4 or 8 bytes long.
bool RecordNumber(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  CK_ATTRIBUTE attr{};
  if (!CP11ObjBase::FindRecordAttribute(record, length, type, &attr)) return false;
  // The length is checked because the read below takes four bytes; of an 8-byte value only the low
  // half counts.
  if (attr.ulValueLen != 4 && attr.ulValueLen != 8) return false;
  *value = GetLEUInt32(attr.pValue);
  return true;
}

// Each instance has the same signature, so the table below can hold it as a plain function
// pointer. A failed allocation of the object comes back as null.
template <typename T>
CP11ObjBase* New(CK_SLOT_ID slotId) {
  return new (std::nothrow) T(slotId);
}

// The secret-key classes by key type.
struct SecretKeyClass {
  CK_KEY_TYPE keyType;
  CP11ObjBase* (*make)(CK_SLOT_ID);
};
constexpr SecretKeyClass kSecretKeyClasses[] = {
    {CKK_RC2, New<CRC2KeyObj>},     {CKK_RC4, New<CRC4KeyObj>},     {CKK_DES, New<CDESKeyObj>},
    {CKK_DES3, New<C3DESKeyObj>},   {CKK_AES, New<CAESKeyObj>},     {CKK_SSF33, New<CSSF33KeyObj>},
    {CKK_SCB2, New<CSCB2KeyObj>},
};

}  // namespace

bool StoreObjectClasses::RecordClass(const unsigned char* record, CK_ULONG length, CK_ULONG* cls) {
  return RecordNumber(record, length, CKA_CLASS, cls);
}

CK_RV StoreObjectClasses::Make(CK_SLOT_ID slotId, const unsigned char* record, CK_ULONG length, CK_ULONG cls,
                               std::unique_ptr<CP11ObjBase>* out) {
  // Cleared first, so that each early return leaves *out null. A caller must test the object as
  // well as the code, since CKR_OK also covers records that are passed over.
  out->reset();
  CP11ObjBase* object = nullptr;
  CK_ULONG subtype = 0;
  switch (cls) {
    case CKO_CONTAINER:
      object = New<CP11Obj_Container>(slotId);
      break;
    case CKO_DATA:
      object = New<CP11Obj_Data>(slotId);
      break;
    case CKO_CERTIFICATE:
      if (!RecordNumber(record, length, CKA_CERTIFICATE_TYPE, &subtype)) return CKR_TEMPLATE_INCONSISTENT;
      if (subtype != CKC_X_509) return CKR_OK;
      object = New<CP11Obj_Cert>(slotId);
      break;
    // Unlike for secret keys, the class number alone picks the object here and for private keys:
    // CKA_KEY_TYPE is not read.
    case CKO_PUBLIC_KEY:
      object = New<CP11Obj_RSAPubKey>(slotId);
      break;
    case CKO_PRIVATE_KEY:
      object = New<CP11Obj_RSAPrvKey>(slotId);
      break;
    case CKO_SECRET_KEY:
      if (!RecordNumber(record, length, CKA_KEY_TYPE, &subtype)) return CKR_TEMPLATE_INCONSISTENT;
      for (const SecretKeyClass& known : kSecretKeyClasses) {
        if (known.keyType == subtype) object = known.make(slotId);
      }
      if (object == nullptr) return CKR_OK;  // an unknown key type is passed over
      break;
    case CKO_MECHANISM:
      object = New<CP11Obj_Mech>(slotId);
      break;
    default:
      return CKR_OK;
  }
  if (object == nullptr) return CKR_HOST_MEMORY;
  out->reset(object);
  return CKR_OK;
}

CK_RV StoreObjectClasses::SetDefaultContainerName(CP11ObjBase& object) {
  if (auto* key = dynamic_cast<CP11AsymKeyObj*>(&object)) return key->DeriveContainerName(0);
  if (auto* certificate = dynamic_cast<CP11Obj_Cert*>(&object)) return certificate->SetDefaultContainerName(0);
  return CKR_OK;
}

// A position of 0 counts as not set and gives way to a default: 3 for a certificate, 2 for a
// private key, 1 otherwise. A key with index 5 returns 5, a private key with index 0 returns 2.
int StoreObjectClasses::ContainerPosition(CP11ObjBase& object, CK_ULONG cls) {
  int position = 0;
  if (auto* certificate = dynamic_cast<CP11Obj_Cert*>(&object)) {
    position = certificate->FindContainerPosition();
    return position == 0 ? 3 : position;
  }
  if (auto* key = dynamic_cast<const CP11AsymKeyObj*>(&object)) position = key->GetContainerIndex();
  if (position != 0) return position;
  return cls == CKO_PRIVATE_KEY ? 2 : 1;
}
