#pragma once

#include <memory>

#include "objects/CCipherObj.h"
#include "objects/CKeyObject.h"

class CTokenBase;

// A symmetric key: CKA_VALUE holds the key bytes. Its extra attributes can be read but
// are never stored or given in a creation template.
class CSecretKeyObj : public CKeyObject {
 public:
  // A key class's three block mechanisms.
  struct BlockMechanisms {
    CK_MECHANISM_TYPE ecb;
    CK_MECHANISM_TYPE cbc;
    CK_MECHANISM_TYPE cbcPad;
  };

  explicit CSecretKeyObj(CK_SLOT_ID slotId);
  ~CSecretKeyObj() override;

  // The one cipher call of the operation engine: the mechanism's cipher over len bytes, a
  // whole number of blocks, with the key as the last CryptInit prepared it. A chaining
  // mechanism starts from iv and leaves the next IV there. CKR_MECHANISM_INVALID for a
  // mechanism the key has no cipher for (the base answers so for every mechanism).
  virtual CK_RV Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in, unsigned char* out,
                      CK_ULONG len, unsigned char* iv);

 protected:
  // The mode of one of the three; false for any other mechanism.
  static bool BlockMode(const BlockMechanisms& own, CK_MECHANISM_TYPE mechanism, CCipherObj::Mode* mode);

  // Sets up the software engine for a key of a length the algorithm takes, or keeps the
  // present one when it was made from the same algorithm and bytes. CKR_HOST_MEMORY when
  // no engine can be had; the present engine then stays.
  CK_RV PrepareCipher(CCipherObj::Algorithm algorithm, const unsigned char* key, CK_ULONG len);
  // The prepared engine's work (CCipherObj::Crypt); CKR_GENERAL_ERROR before any engine
  // was prepared.
  CK_RV RunCipher(CCipherObj::Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
                  unsigned char* iv);
  // Crypt for a key on the software engine with its three block mechanisms.
  CK_RV CryptOwnMechanism(const BlockMechanisms& own, CK_MECHANISM_TYPE mechanism, bool encrypt,
                          const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char* iv);
  // The engine's ECB over the whole blocks within len.
  void RunWholeBlocksEcb(bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len);

  // Crypt for a card key: one of its ECB and CBC operations by the mechanism's mode.
  template <typename CardKey>
  static CK_RV CryptOnCard(CardKey& key, const BlockMechanisms& own, CK_MECHANISM_TYPE mechanism, bool encrypt,
                           const unsigned char* in, unsigned char* out, CK_ULONG len, unsigned char* iv) {
    CCipherObj::Mode mode = CCipherObj::Mode::kEcb;
    if (!BlockMode(own, mechanism, &mode)) {
      return CKR_MECHANISM_INVALID;
    }
    if (mode == CCipherObj::Mode::kEcb) {
      return encrypt ? key.EncryptECB(in, out, len) : key.DecryptECB(in, out, len);
    }
    return encrypt ? key.EncryptCBC(in, out, len, iv) : key.DecryptCBC(in, out, len, iv);
  }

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

 private:
  std::unique_ptr<CCipherObj> cipher_;
};
