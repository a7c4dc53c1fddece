// The bank token's signatures: the security environment, then either the transaction text
// in chunks (the token hashes it, shows it and waits for its button) or the hash made here,
// then the signature, which after the button is fetched apart.

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "core/VendorDefs.h"
#include "crypto/CDigestObj.h"
#include "crypto/CSM3Obj.h"
#include "crypto/SecureWipe.h"
#include "tokens/ApduCommand.h"
#include "tokens/StatusWords.h"
#include "tokens/UserPromptBridge.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokens/bank/TransactionText.h"

namespace {

struct SignMechanism {
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE digest;  // 0: the data is the value to sign
  unsigned long hashLength;
  uint8_t algorithm;
  uint8_t keyKind;
};

constexpr uint8_t kRsaKey = 0x23;
constexpr uint8_t kSm2PrivateKey = 0x13;
constexpr CK_MECHANISM_TYPE kSm3 = 0;  // SM3 has no digest mechanism of its own here

constexpr SignMechanism kSignMechanisms[] = {
    {CKM_RSA_PKCS, 0, 36, 0x72, kRsaKey},
    {CKM_MD5_RSA_PKCS, CKM_MD5, 16, 0x32, kRsaKey},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, 20, 0x12, kRsaKey},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, 32, 0xF2, kRsaKey},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, 48, 0xC2, kRsaKey},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, 64, 0xE2, kRsaKey},
    {CKM_SM2_SIGN_VERIFY, kSm3, 32, 0x52, kSm2PrivateKey},
    {CKM_SM2_SM3_SIGN_VERIFY, kSm3, 32, 0x52, kSm2PrivateKey},
};

constexpr unsigned long kSm2ZLength = 32;
constexpr unsigned long kSignatureRoom = 300;
constexpr uint8_t kClaLast = 0x00;
constexpr uint8_t kClaMoreFollows = 0x10;
constexpr unsigned long kLanguage = UserPromptBridge::kLanguage;
// The token finishes its signature after the press; it is fetched after this pause.
constexpr std::chrono::seconds kAfterPress{1};

const SignMechanism* FindSignMechanism(CK_MECHANISM_TYPE type) {
  for (const SignMechanism& row : kSignMechanisms) {
    if (row.mechanism == type) return &row;
  }
  return nullptr;
}

bool IsSm2(const SignMechanism& row) { return row.keyKind == kSm2PrivateKey; }

// The hash the token is given: the data's digest when it is the message, else the data
// itself (a finished hash, or the 36-byte value of CKM_RSA_PKCS).
void HashForToken(const SignMechanism& row, const unsigned char* data, unsigned long len, bool isMessage,
                  unsigned char* hash) {
  if (!isMessage || row.mechanism == CKM_RSA_PKCS) {
    std::copy(data, data + row.hashLength, hash);
    return;
  }
  std::unique_ptr<CDigestObj> digest =
      IsSm2(row) ? std::make_unique<CSM3Obj>() : CDigestObj::Create(row.digest);
  digest->Init();
  digest->Update(data, len);
  digest->Final(hash);
}

}  // namespace

int CTokenh5kPlov::IsTransactionText(int formatType, const unsigned char* message, unsigned long length) {
  return TransactionText::IsTransactionText(formatType, message, length);
}

CK_RV CTokenh5kPlov::Sign(CK_MECHANISM* mechanism, unsigned long keyIndex, unsigned long, const unsigned char* data,
                          unsigned long len, unsigned char* out, unsigned long* outLen, bool isMessage) {
  if (mechanism == nullptr || outLen == nullptr || (data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  const SignMechanism* row = FindSignMechanism(mechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  // Inputs too short for what the token is told are refused before any command: a ready
  // value of its exact length, a hash of at least its length, an SM2 message with its Z.
  if (row->mechanism == CKM_RSA_PKCS && len != row->hashLength) return CKR_DATA_LEN_RANGE;
  if (!isMessage && len < row->hashLength) return CKR_DATA_LEN_RANGE;
  if (isMessage && IsSm2(*row) && len < kSm2ZLength) return CKR_DATA_LEN_RANGE;

  const unsigned char environment[] = {0x80, 0x01, row->algorithm, 0x84, 0x02, reference, row->keyKind};
  uint16_t sw = Send(ApduCommand(0x00, 0x22, 0x41, 0xB6, sizeof environment, environment, 0));
  if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;

  // Only a message can be a text: a finished hash is signed as the hash it is. For SM2 the
  // Z value in front is not part of the text, but the token hashes it with the text.
  const unsigned long textStart = IsSm2(*row) ? kSm2ZLength : 0;
  const bool text = isMessage && row->mechanism != CKM_RSA_PKCS &&
                    IsTransactionText(TransactionText::kDisplayFormat, data + textStart, len - textStart) == 1;
  if (text) {
    const CK_RV rv = SendTextChunks(data, len);
    if (rv != CKR_OK) return rv;
  } else {
    unsigned char hash[64] = {};
    HashForToken(*row, data, len, isMessage, hash);
    sw = Send(ApduCommand(0x00, 0x2A, 0x90, 0x81, row->hashLength, hash, 0));
    SecureWipe(hash, sizeof hash);
    if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  }

  unsigned char signature[kSignatureRoom] = {};
  unsigned long signatureLen = sizeof signature;
  sw = Send(ApduCommand(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, 0), signature, &signatureLen);
  if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  if (sw == kSwWaitsForButton) return FetchConfirmedSignature(out, outLen);
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  return CopyOut(signature, signatureLen, out, outLen);
}

CK_RV CTokenh5kPlov::SendTextChunks(const unsigned char* data, unsigned long len) {
  for (unsigned long at = 0; at < len; at += kTextChunk) {
    const unsigned long piece = std::min(kTextChunk, len - at);
    const uint8_t cla = at + piece < len ? kClaMoreFollows : kClaLast;
    if (Send(ApduCommand(cla, 0x2A, 0x90, 0x80, piece, data + at, 0)) != kSwSuccess) return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CTokenh5kPlov::FetchConfirmedSignature(unsigned char* out, unsigned long* outLen) {
  uint16_t buttonSw = kSwSuccess;
  // The token signs only after a press: any other end of the wait (cancelled or refused on
  // the token, a failed button read, the window's countdown) is the signature's answer.
  const CK_RV waited = promptBridge_->PressConfirm("common sign", kLanguage, &buttonSw);
  if (waited != CKR_OK) return waited;
  std::this_thread::sleep_for(kAfterPress);
  unsigned char signature[kSignatureRoom] = {};
  unsigned long signatureLen = out == nullptr ? sizeof signature : std::min(*outLen, kSignatureRoom);
  const uint16_t sw = Send(ApduCommand(0x80, 0x38, 0x00, 0x00, 0, nullptr, 0), signature, &signatureLen);
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  return CopyOut(signature, signatureLen, out, outLen);
}
