#pragma once

#include <p11-kit/pkcs11.h>

class CP11ObjBase;
class CSession;
class CSlot;

// C_WrapKey and C_UnwrapKey behind the session prologue (slot locked and refreshed).
// Both cipher with an operation of their own: an encryption or decryption the
// application runs on the session is not touched.
CK_RV WrapKey(CSession& session, CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
              CK_OBJECT_HANDLE key, unsigned char* wrapped, CK_ULONG* wrappedLength);
// Everything a failed unwrap created is destroyed again; *key is then 0.
CK_RV UnwrapKey(CSession& session, CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                const unsigned char* wrapped, CK_ULONG wrappedLength, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                CK_OBJECT_HANDLE* key);

// The first key's CKA_WRAP_TEMPLATE (wrap) or CKA_UNWRAP_TEMPLATE against the second key.
CK_RV CheckKeyTemplate(const CP11ObjBase& first, const CP11ObjBase& second, bool wrap);
CK_RV CheckWrapTemplate(CSlot& slot, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key);
CK_RV CheckUnwrapTemplate(CSlot& slot, CK_OBJECT_HANDLE unwrappingKey, CK_OBJECT_HANDLE key);
