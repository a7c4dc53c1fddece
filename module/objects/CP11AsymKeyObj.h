#pragma once

#include <memory>
#include <vector>

#include "crypto/EvpRsaKey.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/CKeyObject.h"

class CTokenBase;

// An RSA or SM2 key (the key type tells which). RSA material is held as big-endian
// attributes; an SM2 key holds its point 04 || X || Y in CKA_MODULUS and its scalar in
// CKA_PRIVATE_EXPONENT. A token key lives on the token at its key spec (its position,
// 0xFF while it has none) and computes there; a session key computes in software.
class CP11AsymKeyObj : public CKeyObject {
 public:
  static constexpr CK_BYTE kNoKeySpec = 0xFF;
  // Buffers the token's public-key reads are given.
  static constexpr CK_ULONG kPublicReadSize = 256;
  // An SM2 public point: 04, then X and Y of 32 bytes each.
  static constexpr CK_ULONG kSm2PointSize = 65;
  static constexpr unsigned char kSm2PointPrefix = 0x04;

  CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keySpec);
  ~CP11AsymKeyObj() override;

  // Base read, then the public part from the token and the container's name.
  CK_RV Deserialize(bool isPublic, const unsigned char* record, CK_ULONG length) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) override;

  // Write the key material of a new token key to the token.
  virtual CK_RV WriteRsaKey() = 0;
  virtual CK_RV WriteSm2Key() = 0;
  // What WriteRsaKey and WriteSm2Key refuse the key's attributes with, found without
  // writing anything.
  virtual CK_RV CheckRsaKey() = 0;
  virtual CK_RV CheckSm2Key() = 0;
  // The key's position in its key container: 1 or 2 for the encryption pair, 4 or 5 for
  // the signing pair, 0 when the deciding flag is missing.
  virtual int GetContainerIndex() const = 0;

  // Sets the member; CKA_KEY_SPEC takes it only while it still holds 0xFF.
  void SetKeySpec(CK_BYTE keySpec);
  CK_BYTE GetKeySpec() const { return keySpec_; }
  bool IsSm2Key() const;

  // Attribute bytes into the key's integers; false when the attribute is missing.
  bool SetModulus(const CP11ObjAttr* attr);
  bool SetPublicExponent(const CP11ObjAttr* attr);
  // The context's integers as minimal big-endian bytes.
  bool GetModulus(std::vector<unsigned char>* out) const;
  bool GetPublicExponent(std::vector<unsigned char>* out) const;
  // Modulus length in bytes (the point's 65 for SM2); loads the modulus first when the
  // context has none. 0 without a modulus.
  CK_ULONG GetModulusSize();
  // A software RSA key of that size with public exponent 65537 into the context.
  bool GenerateRsaKey(CK_ULONG bits, const unsigned char* exponent, CK_ULONG exponentLen);
  // With a non-zero flag, a token key of a slot with a token loads its modulus and
  // exponent from its attributes (a session key needs nothing). False with a zero flag,
  // without slot or token, or when a token key has no modulus.
  bool PrepareTokenKey(int flag);
  // A creation template; a token key then has its material written to the token.
  CK_RV ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // The write of ApplyTemplate for a token key, by its key type: RSA or SM2
  // (CKR_DATA_INVALID for another type or none).
  CK_RV WriteKeyMaterial();
  // What WriteKeyMaterial would refuse the key with; nothing reaches the token, so a
  // creation can make every check before the card is written.
  CK_RV CheckKeyMaterial();
  // Fills an empty container name: mode 0 from the SHA-1 of the label, mode 1 from the
  // label's text.
  CK_RV DeriveContainerName(int mode);

 protected:
  bool IsOmittedFromRecord(CK_ATTRIBUTE_TYPE type) const override;

  // CryptInit's check of the mechanism: CKR_ARGUMENTS_BAD without one,
  // CKR_MECHANISM_INVALID for any but RSA PKCS #1, raw RSA and SM2, and
  // CKR_KEY_TYPE_INCONSISTENT for SM2 with an RSA key or RSA with an SM2 key.
  CK_RV CheckCryptMechanism(const CK_MECHANISM* mechanism) const;
  // GetContainerIndex for the key that usage (CKA_ENCRYPT or CKA_DECRYPT) places:
  // encryptionIndex when the flag is set, signingIndex when it is clear, 0 when missing.
  int ContainerIndexBy(CK_ATTRIBUTE_TYPE usage, int encryptionIndex, int signingIndex) const;
  // The slot's token, null when the services, the slot or the token are missing.
  CTokenBase* FindToken() const;
  // The token for an operation that only a key on the card can run: CKR_DEVICE_REMOVED
  // when the slot has no token, notOnToken for a session key.
  CK_RV TokenForCardKey(CK_RV notOnToken, CTokenBase** token) const;
  // A position for a key being written: the one of a key with the same modulus, else a
  // free one of the key's kind.
  CK_RV ChooseKeySpec(bool sm2);
  // The token of the key's slot, with the key's position chosen, for a write to the card;
  // noSlot and noToken answer a slot or a token that is gone.
  CK_RV TokenForKeyWrite(bool sm2, CK_RV noSlot, CK_RV noToken, CTokenBase** token);
  // The SM2 point in CKA_MODULUS: missing or empty CKR_TEMPLATE_INCONSISTENT, of another
  // form than 04 X Y (65 bytes) CKR_ATTRIBUTE_VALUE_INVALID.
  CK_RV CheckSm2Point() const;
  // CKA_MODULUS and CKA_PUBLIC_EXPONENT into the key's integers.
  bool LoadPublicKey();
  // The OpenSSL key holds a usable public key, built when there is none.
  bool EnsurePublicKey();
  // True when the input is one whole block of the built key.
  bool IsWholeBlock(CK_ULONG length) const;
  // The attribute's big-endian bytes into number. The OpenSSL key made from the integers
  // is dropped only when the value changes, so loading the same attributes again (every
  // CryptInit does) keeps it. False when the attribute is missing.
  bool LoadMpiFromAttribute(BigNum* number, const CP11ObjAttr* attr);
  // An integer as its minimal big-endian bytes; empty when it is not known.
  template <typename Buffer>
  static bool ExportNumber(const BigNum& number, Buffer* out) {
    out->resize(BigNumLength(number));
    return out->empty() || BigNumToBytes(number, out->data(), out->size());
  }

  // What the key's material is known as, filled lazily from the attributes or wholly by
  // GenerateRsaKey, and the OpenSSL key made from it once; both go with the object.
  RsaNumbers numbers_;
  std::unique_ptr<EvpRsaKey> evp_;

 private:
  // The RSA or the SM2 form of an operation, by the key type.
  CK_RV ByKeyType(CK_RV (CP11AsymKeyObj::*rsa)(), CK_RV (CP11AsymKeyObj::*sm2)());

  CK_BYTE keySpec_;
};
