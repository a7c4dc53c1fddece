#pragma once

#include "objects/CKeyObject.h"

class CTokenBase;

// A symmetric key: CKA_VALUE holds the key bytes. Its extra attributes can be read but
// are never stored or given in a creation template.
class CSecretKeyObj : public CKeyObject {
 public:
  explicit CSecretKeyObj(CK_SLOT_ID slotId);

 protected:
  // The 23-entry default table shared by every secret-key class; a generic secret key
  // may derive but neither encrypt nor decrypt.
  CK_RV AddSecretKeyDefaults(CK_KEY_TYPE keyType, bool generic = false);
  // CKA_VALUE: CKR_TEMPLATE_INCOMPLETE when the attribute is missing, CKR_KEY_SIZE_RANGE
  // when it holds fewer than minLength bytes.
  CK_RV GetKeyValue(CK_ULONG minLength, const CP11ObjAttr** value) const;
  // The mechanism's parameter is exactly len bytes long.
  static bool HasParameter(const CK_MECHANISM* mechanism, CK_ULONG len);
  // The token of the key's slot for the card ciphers: CKR_DEVICE_REMOVED when the slot or
  // its token is gone; with needLogin, CKR_USER_NOT_LOGGED_IN for a private key while no
  // user is logged in on the slot.
  CK_RV GetCardToken(bool needLogin, CTokenBase** token) const;
};
