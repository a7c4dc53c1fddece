/*
 * Holds the behaviour shared by the block-cipher keys, driven by a table row that the constructor
 * picks by algorithm and keeps for the object's life. CryptInit reads the key value and prepares
 * the engine, and Crypt then passes the row's mechanisms along with the data.
 */
#include "objects/CBlockCipherKeyObj.h"

struct CBlockCipherKeyObj::Row {
  CCipherObj::Algorithm algorithm;
  const char* name;
  CK_KEY_TYPE keyType;
  BlockMechanisms mechanisms;
  CK_ULONG blockSize;
  KeyLengths keyLengths;
  // Whether CryptInit takes only the key's own three mechanisms, CBC with an IV of one
  // block; the DES keys' CryptInit takes any mechanism.
  bool checksMechanism;
};

const CBlockCipherKeyObj::Row& CBlockCipherKeyObj::RowOf(CCipherObj::Algorithm algorithm) {
  // Static storage matters here: row_ is a reference into this table, so the rows have to outlive
  // the key objects.
  static constexpr Row kRows[] = {
      {CCipherObj::Algorithm::kDes, "DES Object", CKK_DES, {CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD}, 8,
       {8, 8, 8, true, CKR_KEY_SIZE_RANGE}, false},
      {CCipherObj::Algorithm::kDes3, "3DES Object", CKK_DES3, {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD}, 8,
       {24, 24, 24, true, CKR_KEY_SIZE_RANGE}, false},
      {CCipherObj::Algorithm::kAes, "AES Object", CKK_AES, {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD}, 16,
       {16, 32, 8, false, CKR_KEY_SIZE_RANGE}, true},
  };
  for (const Row& row : kRows) {
    if (row.algorithm == algorithm) {
      return row;
    }
  }
  // An algorithm without a row gets the DES one, so the reference is valid in any case.
  return kRows[0];
}

CBlockCipherKeyObj::CBlockCipherKeyObj(CK_SLOT_ID slotId, CCipherObj::Algorithm algorithm)
    : CSecretKeyObj(slotId, RowOf(algorithm).name, RowOf(algorithm).keyType), row_(RowOf(algorithm)) {}

CK_RV CBlockCipherKeyObj::CryptInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  // The mechanism is checked before the key value is fetched, so a refused one leaves the engine
  // as it was.
  if (row_.checksMechanism) {
    const CK_RV rv = CheckBlockMechanism(row_.mechanisms, row_.blockSize, *mechanism);
    if (rv != CKR_OK) {
      return rv;
    }
  }
  KeyBytes key;
  const CK_RV rv = GetKeyValue(row_.keyLengths, &key);
  if (rv != CKR_OK) {
    return rv;
  }
  return PrepareCipher(row_.algorithm, key.data, key.len);
}

CK_RV CBlockCipherKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  return GiveBlockSize(row_.blockSize, blockSize);
}

CK_RV CBlockCipherKeyObj::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in,
                                unsigned char* out, CK_ULONG len, unsigned char* iv) {
  return CryptOwnMechanism(row_.mechanisms, mechanism, encrypt, in, out, len, iv);
}

void CBlockCipherKeyObj::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  RunWholeBlocksEcb(true, in, out, len);
}

void CBlockCipherKeyObj::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  RunWholeBlocksEcb(false, in, out, len);
}

CK_ULONG CBlockCipherKeyObj::BlockSize() const { return row_.blockSize; }

// No length is passed, so the caller must supply the full longest key: 8 bytes for DES, 24 for
// 3DES, 32 for AES.
void CBlockCipherKeyObj::SetRawKey(const unsigned char* key) {
  PrepareCipher(row_.algorithm, key, row_.keyLengths.longest);
}
