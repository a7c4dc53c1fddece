#pragma once

#include "objects/CP11AsymKeyObj.h"

// An RSA or SM2 public key. RSA encryption and verification run in software; SM2
// encryption runs on the token.
class CP11Obj_RSAPubKey : public CP11AsymKeyObj {
 public:
  CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keySpec = kNoKeySpec);

  CK_RV ApplyDefaultTemplate() override;
  CK_RV CryptInit(const CK_MECHANISM* mechanism) override;
  CK_RV WriteRsaKey() override;
  CK_RV WriteSm2Key() override;
  CK_RV CheckRsaKey() override;
  CK_RV CheckSm2Key() override;
  int GetContainerIndex() const override;

  // The raw public operation on one whole block; out receives one block.
  bool RsaPublic(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  // RsaPublic with its result as one byte: 1 done, 0 not.
  CK_BYTE RsaPublicByte(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  // A PKCS#1 v1.5 (type 2, random padding) encryption of in into one block; *outLen is
  // the output's capacity on entry and the modulus size after.
  bool EncryptPkcs1(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  // A PKCS#1 v1.5 signature over data (a DigestInfo, or raw data for CKM_RSA_PKCS).
  CK_RV VerifyPkcs1(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* data,
                    CK_ULONG dataLen);
  // A raw signature: the recovered value equals the data, leading zeros aside.
  CK_RV VerifyRaw(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* data,
                  CK_ULONG dataLen);
  // The recovered block, whole or without its leading zero bytes, under the PKCS#11
  // length convention.
  CK_RV VerifyRecoverRaw(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out,
                         CK_ULONG* outLen);
  CK_RV VerifyRecover(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out, CK_ULONG* outLen);
  CK_RV Sm2Encrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen);
  // A PKCS#1 v1.5 signature over a whole message, hashed here with MD2, MD5 or SHA-1.
  CK_RV VerifyMd2(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* message,
                  CK_ULONG messageLen);
  CK_RV VerifyMd5(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* message,
                  CK_ULONG messageLen);
  CK_RV VerifySha1(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* message,
                   CK_ULONG messageLen);
  // The token's own check of a signature (first) over data (second) with a token key.
  CK_RV VerifyOnToken(const unsigned char* first, CK_ULONG firstLen, const unsigned char* second,
                      CK_ULONG secondLen);

 private:
  // The public operation on a signature of exactly the modulus's length:
  // CKR_SIGNATURE_LEN_RANGE for another length, failure when the key or the operation
  // fails.
  CK_RV Recover(const unsigned char* signature, CK_ULONG signatureLen, CK_RV failure,
                std::vector<unsigned char>* block);
  // The recovered block (without its leading zeros when asked) under the length convention.
  CK_RV VerifyHashed(CK_MECHANISM_TYPE signMechanism, const unsigned char* signature, CK_ULONG signatureLen,
                     const unsigned char* message, CK_ULONG messageLen);
  CK_RV RecoverInto(const unsigned char* signature, CK_ULONG signatureLen, bool stripZeros, unsigned char* out,
                    CK_ULONG* outLen);
};
