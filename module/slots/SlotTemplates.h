#pragma once

#include <p11-kit/pkcs11.h>

class CP11ObjBase;

// Reads and writes of single attributes as the slot's object layer needs them. Template
// values come from applications, so each length is checked before a value is read.
class SlotTemplates {
 public:
  // A number of the template (4 or 8 bytes); *present false when the type is absent.
  // Another length, or a length without a value: CKR_ATTRIBUTE_VALUE_INVALID.
  static CK_RV GetUlong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value,
                        bool* present);
  // A flag of the template, or fallback when the type is absent. A value that is not
  // one byte: CKR_ATTRIBUTE_VALUE_INVALID.
  static CK_RV GetBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool fallback,
                       bool* value);
  // True when an attribute type comes twice: the template would say two things at once.
  static bool HasRepeatedType(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // The key lengths the algorithms have: AES 16, 24 or 32 bytes, DES 8, triple DES 24,
  // RC4 1 to 256, RC2 1 to 128, any other type at least 1. CKR_ATTRIBUTE_VALUE_INVALID
  // for any other length.
  static CK_RV CheckSecretKeyLength(CK_KEY_TYPE keyType, CK_ULONG length);
  // What a new object of the class cannot work without: a secret key's value (of its
  // algorithm's length); an RSA key's modulus (512 to 8192 bits), a public key's exponent,
  // a private key's private exponent or both primes (exponents not zero).
  // CKR_TEMPLATE_INCOMPLETE or CKR_ATTRIBUTE_VALUE_INVALID.
  static CK_RV CheckComplete(CK_OBJECT_CLASS cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // A number attribute of an object held in 4 or 8 bytes; false otherwise.
  static bool ObjectUlong(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
  // Sets (or adds) a number attribute as an 8-byte value.
  static CK_RV SetUlong(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  // Sets (or adds) an attribute's bytes.
  static CK_RV SetBytes(CP11ObjBase* object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);

  // Where a key came from is the module's to say: CKR_ATTRIBUTE_READ_ONLY when a template
  // names CKA_LOCAL, CKA_ALWAYS_SENSITIVE or CKA_NEVER_EXTRACTABLE.
  static CK_RV RefuseProvenance(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Records a new key's origin in the attributes its class has: CKA_LOCAL (made on the
  // token or in the module), CKA_ALWAYS_SENSITIVE as its CKA_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE as not its CKA_EXTRACTABLE.
  static CK_RV SetProvenance(CP11ObjBase* key, bool local);
};
