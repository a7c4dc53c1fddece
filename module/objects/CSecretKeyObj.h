#pragma once

#include <memory>

#include "crypto/CCipherObj.h"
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

  // The lengths of CKA_VALUE a cipher takes: shortest to longest in steps of step bytes.
  // Where cutsLonger, a longer value gives the cipher its first longest bytes; any other
  // length is refused with refusal.
  struct KeyLengths {
    CK_ULONG shortest;
    CK_ULONG longest;
    CK_ULONG step;
    bool cutsLonger;
    CK_RV refusal;
  };

  // The bytes of CKA_VALUE that a cipher uses.
  struct KeyBytes {
    const unsigned char* data = nullptr;
    CK_ULONG len = 0;
  };

  // name is the object's name; keyType goes into the default table, and a generic secret
  // may derive but neither encrypt nor decrypt.
  CSecretKeyObj(CK_SLOT_ID slotId, const char* name, CK_KEY_TYPE keyType);
  ~CSecretKeyObj() override;

  // The 23-entry default table shared by every secret-key class.
  CK_RV ApplyDefaultTemplate() override;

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

  // The bytes of CKA_VALUE a cipher uses: CKR_TEMPLATE_INCOMPLETE when the attribute is
  // missing, lengths.refusal for a length the cipher does not take.
  CK_RV GetKeyValue(const KeyLengths& lengths, KeyBytes* key) const;
  // CryptInit's check of one of the key's block mechanisms: ECB with any parameter, CBC
  // and CBC_PAD with an IV of exactly one block. CKR_MECHANISM_INVALID for anything else.
  static CK_RV CheckBlockMechanism(const BlockMechanisms& own, CK_ULONG blockSize, const CK_MECHANISM& mechanism);
  // GetBlockSize for a cipher whose block is the same whatever the mechanism.
  static CK_RV GiveBlockSize(CK_ULONG size, CK_ULONG* blockSize);
  // The token of the key's slot for the card ciphers: CKR_DEVICE_REMOVED when the slot or
  // its token is gone; with needLogin, CKR_USER_NOT_LOGGED_IN for a private key while no
  // user is logged in on the slot.
  CK_RV GetCardToken(bool needLogin, CTokenBase** token) const;

 private:
  CK_KEY_TYPE keyType_;
  std::unique_ptr<CCipherObj> cipher_;
};
