#pragma once

#include "objects/CP11AsymKeyObj.h"

// An RSA or SM2 private key. A token key signs and decrypts on the token and keeps no
// private parts in the module; a session key computes in software from its attributes.
class CP11Obj_RSAPrvKey : public CP11AsymKeyObj {
 public:
  CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keySpec = kNoKeySpec);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV WriteRsaKey() override;
  CK_RV WriteSm2Key() override;
  CK_RV CheckRsaKey() override;
  CK_RV CheckSm2Key() override;
  int GetContainerIndex() const override;

  // A PKCS#1 v1.5 signature (or, for CKM_RSA_X_509, the raw private operation). isMessage
  // true: data is the whole message, hashed as the mechanism asks; false: data is the
  // hash (for MD2 also its DigestInfo). *outLen is the output's capacity on entry.
  bool Sign(const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG len, unsigned char* out,
            CK_ULONG* outLen, bool isMessage);
  // The raw private operation on the input right-aligned in a modulus-sized block.
  bool Decrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  // The raw private operation on one whole block; out receives one block.
  bool RsaPrivate(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  CK_RV Sm2Decrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  // What a failed Sign, Decrypt or RsaPrivate answers: the user's decision at the token's
  // button (cancelled or not taken in time: CKR_FUNCTION_CANCELED; refused: the token's
  // vendor code), else CKR_GENERAL_ERROR.
  CK_RV FailureCode() const;
  // Whether the key's attributes make an RSA private key that the software can compute
  // with (the parts fit together); false for SM2 keys, which live on the token only.
  bool HasUsableRsaParts();
  // A PKCS#1 v1.5 (type 2) decryption of one block: the message into out, whose capacity
  // *outLen gives on entry and whose length it gets. A token key decrypts on the token.
  bool DecryptPkcs1(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);

  bool SetPrivateExponent(const CP11ObjAttr* attr);
  bool SetPrime1(const CP11ObjAttr* attr);
  bool SetPrime2(const CP11ObjAttr* attr);
  bool SetExponent1(const CP11ObjAttr* attr);
  bool SetExponent2(const CP11ObjAttr* attr);
  bool SetCoefficient(const CP11ObjAttr* attr);
  bool GetPrivateExponent(SecretBytes* out) const;
  bool GetPrime1(SecretBytes* out) const;
  bool GetPrime2(SecretBytes* out) const;
  bool GetExponent1(SecretBytes* out) const;
  bool GetExponent2(SecretBytes* out) const;
  bool GetCoefficient(SecretBytes* out) const;

 private:
  // The RSA integers from the attributes and the private OpenSSL key made from them (kept
  // when they did not change).
  bool LoadPrivateKey();
  // The private OpenSSL key, made from the integers or the attributes when there is none.
  bool EnsurePrivateKey();
  // The token of a raw private-key call whose buffers are all given, null otherwise; the
  // token's last answer is cleared for it.
  CTokenBase* TokenForRawCall(const unsigned char* in, const unsigned char* out, const CK_ULONG* outLen);
  // The raw private operation on the token, room bytes for its answer; the token's answer
  // is kept for FailureCode.
  bool DecryptOnToken(CTokenBase* token, const unsigned char* in, CK_ULONG len, unsigned char* out,
                      unsigned long room, CK_ULONG* outLen);
  // An attribute that may be absent or empty: then the integer is not known.
  bool LoadOptionalPart(BigNum* number, CK_ATTRIBUTE_TYPE type);
  // Type-1 padding of data to one block, then the private operation.
  bool SignBlock(const unsigned char* data, CK_ULONG len, unsigned char* out);
  bool SignOnToken(CTokenBase* token, const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG len,
                   unsigned char* out, CK_ULONG* outLen, bool isMessage);
  bool SignInSoftware(const CK_MECHANISM* mechanism, const unsigned char* data, CK_ULONG len,
                      unsigned char* out, CK_ULONG* outLen, bool isMessage);
  // Empties the private attributes; their old bytes are overwritten.
  void WipePrivateAttributes();
  // What the token's import takes: the modulus and the six private parts, each at the
  // width the token reads it (the private exponent at the modulus length, each CRT value at
  // half of it). CKR_TEMPLATE_INCONSISTENT for a missing part, CKR_ATTRIBUTE_VALUE_INVALID
  // for one that does not fit its width.
  CK_RV RsaImportParts(std::vector<unsigned char>* modulus, SecretBytes parts[6]);

  // The token's answer to the last operation that ran on it.
  CK_RV lastTokenResult_ = CKR_OK;
};
