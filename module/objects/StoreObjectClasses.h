#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

class CP11ObjBase;

// What the store knows of the object classes: which class a token record becomes, and
// how a certificate or key finds its container name and position.
class StoreObjectClasses {
 public:
  // The record's CKA_CLASS (a 4- or 8-byte number); false when it has none.
  static bool RecordClass(const unsigned char* record, CK_ULONG length, CK_ULONG* cls);
  // A new, empty object of the class the record asks for, made for the slot. A record of
  // a class or key type this module does not load gives CKR_OK and no object; a
  // certificate without CKA_CERTIFICATE_TYPE or a secret key without CKA_KEY_TYPE gives
  // CKR_TEMPLATE_INCONSISTENT.
  static CK_RV Make(CK_SLOT_ID slotId, const unsigned char* record, CK_ULONG length, CK_ULONG cls,
                    std::unique_ptr<CP11ObjBase>* out);
  // Fills an empty container name of an RSA or SM2 key or a certificate; other objects
  // are left alone.
  static CK_RV SetDefaultContainerName(CP11ObjBase& object);
  // The member position of a certificate (3 or 6) or key (1, 2, 4 or 5) of that class.
  static int ContainerPosition(CP11ObjBase& object, CK_ULONG cls);
};
