/*
 * Runs ECB and CBC encryption and decryption on a card token for two ciphers, SSF33 and SCB2, from
 * one class template. A constant row per cipher supplies what differs: the name, mechanisms, key
 * lengths and the token's member functions. CryptInit checks the token, mechanism and key value,
 * then leaves the key in key_, which SetKey can also fill directly. Crypt later picks the mode and
 * direction, and the call ends in RunEcb or RunCbc, which fetch the token again and hand it key_.
 * The key must therefore be in place before any data is processed.
 */
#include "objects/CCardKeyObj.h"

#include <cstring>

#include "core/VendorDefs.h"
#include "crypto/SecureWipe.h"
#include "tokens/CTokenBase.h"

namespace {

using TokenEcb = CK_RV (CTokenBase::*)(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                                       unsigned char*, unsigned long, bool, bool);
using TokenCbc = CK_RV (CTokenBase::*)(unsigned long, const unsigned char*, unsigned long, unsigned char*,
                                       const unsigned char*, unsigned char*, unsigned long);

// What sets one card cipher's keys apart.
struct CardCipherRow {
  const char* name;
  CK_KEY_TYPE keyType;
  CSecretKeyObj::BlockMechanisms mechanisms;
  CSecretKeyObj::KeyLengths keyLengths;
  // SCB2 refuses to encrypt no block or part of one before the token sees the data;
  // its decryption, and SSF33, leave lengths to the token.
  bool checksEncryptLength;
  // One ECB function serves both directions through a bool argument, while CBC needs a function
  // for each.
  TokenEcb ecb;
  TokenCbc cbcEncrypt;
  TokenCbc cbcDecrypt;
};

constexpr CardCipherRow kSsf33{"SSF33 Obj", CKK_SSF33, {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD},
                               {16, 16, 16, true, CKR_KEY_SIZE_RANGE}, false,
                               &CTokenBase::Ssf33Ecb, &CTokenBase::Ssf33CbcEncrypt, &CTokenBase::Ssf33CbcDecrypt};
constexpr CardCipherRow kScb2{"SCB2 Obj", CKK_SCB2, {CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD},
                              {16, 32, 16, false, CKR_MECHANISM_PARAM_INVALID}, true,
                              &CTokenBase::Scb2Ecb, &CTokenBase::Scb2CbcEncrypt, &CTokenBase::Scb2CbcDecrypt};

// The key field holds the longest value the cipher takes.
static_assert(kSsf33.keyLengths.longest == CSSF33KeyObj::kKeySize);
static_assert(kScb2.keyLengths.longest == CSCB2KeyObj::kKeySize);

// Any value other than kSsf33 gets the SCB2 row, so a further cipher needs its own case here as
// well as its own row.
constexpr const CardCipherRow& RowOf(CardCipher cipher) { return cipher == CardCipher::kSsf33 ? kSsf33 : kScb2; }

}  // namespace

template <CardCipher kCipher>
CCardKeyObj<kCipher>::CCardKeyObj(CK_SLOT_ID slotId)
    : CSecretKeyObj(slotId, RowOf(kCipher).name, RowOf(kCipher).keyType) {}

// Overwrites the key so that its bytes do not stay behind in released memory.
template <CardCipher kCipher>
CCardKeyObj<kCipher>::~CCardKeyObj() {
  SecureWipe(key_, sizeof(key_));
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::CryptInit(const CK_MECHANISM* mechanism) {
  const CardCipherRow& row = RowOf(kCipher);
  CTokenBase* token = nullptr;
  CK_RV rv = GetCardToken(false, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  // The ECB mechanism stands for the whole cipher: a token that lacks it is refused even when the
  // caller asks for CBC.
  if (!token->IsHardwareMechanism(row.mechanisms.ecb)) {
    return CKR_MECHANISM_INVALID;
  }
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  rv = CheckBlockMechanism(row.mechanisms, kBlockSize, *mechanism);
  if (rv != CKR_OK) {
    return rv;
  }
  // The value goes to a local first, so a failed lookup leaves the key already in key_ untouched.
  KeyBytes value;
  rv = GetKeyValue(row.keyLengths, &value);
  if (rv != CKR_OK) {
    return rv;
  }
  // A shorter value fills the start of the field and zeros the rest.
  std::memset(key_, 0, sizeof(key_));
  std::memcpy(key_, value.data, value.len);
  return CKR_OK;
}

// Copies the full field size, so a caller with a shorter key must pad it first. Null keeps the
// present key.
template <CardCipher kCipher>
void CCardKeyObj<kCipher>::SetKey(const unsigned char key[kKeySize]) {
  if (key != nullptr) std::memcpy(key_, key, sizeof(key_));
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::GetBlockSize(const CK_MECHANISM*, CK_ULONG* blockSize) {
  return GiveBlockSize(kBlockSize, blockSize);
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::EncryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  // Zero needs its own test, because 0 % kBlockSize is 0 and would pass as whole blocks.
  if (RowOf(kCipher).checksEncryptLength && (len == 0 || len % kBlockSize != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  return RunEcb(true, in, out, len);
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::DecryptECB(const unsigned char* in, unsigned char* out, CK_ULONG len) {
  return RunEcb(false, in, out, len);
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::EncryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len,
                                       unsigned char iv[16]) {
  return RunCbc(true, in, out, len, iv);
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::DecryptCBC(const unsigned char* in, unsigned char* out, CK_ULONG len,
                                       unsigned char iv[16]) {
  return RunCbc(false, in, out, len, iv);
}

// No token pointer is kept between calls, so a token that can't be obtained is reported here, even
// after a successful CryptInit.
template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::RunEcb(bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  // The whole field is passed as the key, including any zeros that CryptInit put after a shorter
  // value.
  return (token->*RowOf(kCipher).ecb)(kAlgorithmId, key_, kKeySize, in, out, len, encrypt, true);
}

template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::RunCbc(bool encrypt, const unsigned char* in, unsigned char* out, CK_ULONG len,
                                   unsigned char iv[16]) {
  CTokenBase* token = nullptr;
  const CK_RV rv = GetCardToken(true, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  const CardCipherRow& row = RowOf(kCipher);
  // The IV is passed as a writable pointer, ahead of the input.
  return (token->*(encrypt ? row.cbcEncrypt : row.cbcDecrypt))(kAlgorithmId, key_, kKeySize, iv, in, out, len);
}

// Every recognised mode other than ECB takes the CBC path, and no padding is added or removed
// here. For example, CKM_SSF33_CBC with encrypt false goes through DecryptCBC and RunCbc to
// Ssf33CbcDecrypt. The IV is ignored for ECB.
template <CardCipher kCipher>
CK_RV CCardKeyObj<kCipher>::Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, const unsigned char* in,
                                  unsigned char* out, CK_ULONG len, unsigned char* iv) {
  CCipherObj::Mode mode = CCipherObj::Mode::kEcb;
  if (!BlockMode(RowOf(kCipher).mechanisms, mechanism, &mode)) {
    return CKR_MECHANISM_INVALID;
  }
  if (mode == CCipherObj::Mode::kEcb) {
    return encrypt ? EncryptECB(in, out, len) : DecryptECB(in, out, len);
  }
  return encrypt ? EncryptCBC(in, out, len, iv) : DecryptCBC(in, out, len, iv);
}

// The member bodies are defined in this source file, so other translation units can link only to
// the ciphers instantiated here.
template class CCardKeyObj<CardCipher::kSsf33>;
template class CCardKeyObj<CardCipher::kScb2>;
