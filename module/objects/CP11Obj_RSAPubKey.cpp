/*
 * Keeps an RSA or SM2 public key as a PKCS#11 object, checks it, writes it to the token and runs
 * encryption and signature checks with it. RSA work goes through the software key evp_, which has
 * to be ready before a block is processed; SM2 encryption and VerifyOnToken go to the token
 * instead. The RSA signature checks meet in Recover, which turns a signature into a block, and
 * differ in how they compare that block or hand it out. Both key types share CKA_MODULUS, which
 * holds the point for an SM2 key.
 */
#include "objects/CP11Obj_RSAPubKey.h"

#include <cstring>

#include "crypto/CDigestObj.h"
#include "crypto/DigestInfo.h"

#include "core/VendorDefs.h"
#include "crypto/Pkcs1.h"
#include "objects/AttributeTemplate.h"
#include "objects/CStoreOwner.h"
#include "tokens/CTokenBase.h"

namespace {

// 00 01, at least eight FF bytes, 00: the smallest PKCS#1 type-1 padding.
constexpr CK_ULONG kPkcs1Overhead = 11;

// Counts the zero bytes at the front, stopping at len: 00 00 12 gives 2, and a buffer of zeros
// gives len, so what remains can be empty.
CK_ULONG LeadingZeros(const unsigned char* data, CK_ULONG len) {
  CK_ULONG count = 0;
  while (count < len && data[count] == 0) {
    ++count;
  }
  return count;
}

}  // namespace

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keySpec) : CP11AsymKeyObj(slotId, keySpec) {
  SetTypeName("RSA Public Key Object");
  AttributeTemplate extra;
  extra.Empty(CKA_WRAP_TEMPLATE);
  AddExtraAttributes(extra.Data(), extra.Count());
}

// The key material starts empty and the usage flags start true. CKA_KEY_SPEC starts as kNoKeySpec;
// WriteRsaKey calls ChooseKeySpec before it uses a spec.
CK_RV CP11Obj_RSAPubKey::ApplyDefaultTemplate() {
  AttributeTemplate defaults;
  AddCommonKeyDefaults(defaults, CKO_PUBLIC_KEY, false, CKK_RSA, false);
  defaults.Empty(CKA_SUBJECT)
      .Bool(CKA_ENCRYPT, true)
      .Bool(CKA_VERIFY, true)
      .Bool(CKA_VERIFY_RECOVER, true)
      .Bool(CKA_WRAP, true)
      .Empty(CKA_MODULUS)
      .Empty(CKA_MODULUS_BITS)
      .Empty(CKA_PUBLIC_EXPONENT)
      .Bool(CKA_TRUSTED, true)
      .Empty(CKA_CONTAINER_NAME)
      .Byte(CKA_KEY_SPEC, kNoKeySpec);
  return AddAttributes(defaults.Data(), defaults.Count());
}

int CP11Obj_RSAPubKey::GetContainerIndex() const { return ContainerIndexBy(CKA_ENCRYPT, 1, 4); }

CK_RV CP11Obj_RSAPubKey::CryptInit(const CK_MECHANISM* mechanism) {
  const CK_RV rv = CheckCryptMechanism(mechanism);
  if (rv != CKR_OK) {
    return rv;
  }
  // An SM2 key has no RSA key to load, and its operations run on the token, so the mechanism check
  // is enough.
  if (IsSm2Key()) {
    return CKR_OK;
  }
  return LoadPublicKey() ? CKR_OK : CKR_GENERAL_ERROR;
}

// Besides being present and not empty, the modulus and exponent must load as a key, so a malformed
// pair is refused before WriteRsaKey reaches the token.
CK_RV CP11Obj_RSAPubKey::CheckRsaKey() {
  const CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  const CP11ObjAttr* exponent = GetAttribute(CKA_PUBLIC_EXPONENT);
  if (modulus == nullptr || modulus->GetLength() == 0 || exponent == nullptr || exponent->GetLength() == 0 ||
      !LoadPublicKey()) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::CheckSm2Key() { return CheckSm2Point(); }

CK_RV CP11Obj_RSAPubKey::WriteRsaKey() {
  // This check has to come first: it proves that both attributes exist, and the code below
  // dereferences them without another test.
  const CK_RV checked = CheckRsaKey();
  if (checked != CKR_OK) {
    return checked;
  }
  const CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  const CP11ObjAttr* exponent = GetAttribute(CKA_PUBLIC_EXPONENT);
  CStoreOwner* slot = GetOwner();
  if (slot == nullptr) {
    return CKR_GENERAL_ERROR;
  }
  if (!slot->HasStore()) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  // The key spec must be settled before GetKeySpec supplies it to the store, so a failure here
  // ends the write with nothing sent.
  const CK_RV rv = ChooseKeySpec(false);
  if (rv != CKR_OK) {
    return rv;
  }
  return slot->WriteRsaPublicKey(GetKeySpec(), modulus->GetValue(), modulus->GetLength(), exponent->GetValue(),
                                 exponent->GetLength());
}

CK_RV CP11Obj_RSAPubKey::WriteSm2Key() {
  CK_RV rv = CheckSm2Key();
  if (rv != CKR_OK) {
    return rv;
  }
  // For an SM2 key this attribute is the public point, not an RSA modulus; CheckSm2Key has already
  // accepted it.
  const CP11ObjAttr* point = GetAttribute(CKA_MODULUS);
  CTokenBase* token = nullptr;
  rv = TokenForKeyWrite(true, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  return token->WriteSm2PublicKey(GetKeySpec(), point->GetValue(), point->GetLength());
}

bool CP11Obj_RSAPubKey::RsaPublic(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  // The tests run left to right: the key must be ready before the length is compared with its
  // block size. Public takes no length, so a wrong one has to be stopped here.
  if (outLen == nullptr || in == nullptr || out == nullptr || !EnsurePublicKey() || !IsWholeBlock(len)) {
    return false;
  }
  if (!evp_->Public(in, out)) {
    return false;
  }
  *outLen = evp_->Size();
  return true;
}

// The caller picks the code for a missing signature, an unusable key or a failed operation:
// VerifyPkcs1 passes CKR_GENERAL_ERROR, while VerifyRaw and RecoverInto pass
// CKR_SIGNATURE_INVALID. A wrong length has its own code in each case. On success block holds
// exactly one modulus length of bytes, leading zeros included, and the callers rely on that size.
CK_RV CP11Obj_RSAPubKey::Recover(const unsigned char* signature, CK_ULONG signatureLen, CK_RV failure,
                                 std::vector<unsigned char>* block) {
  if (signature == nullptr || !EnsurePublicKey()) {
    return failure;
  }
  // The public operation reads exactly one block; a signature of any other length
  // cannot be one.
  if (!IsWholeBlock(signatureLen)) {
    return CKR_SIGNATURE_LEN_RANGE;
  }
  block->assign(evp_->Size(), 0);
  return evp_->Public(signature, block->data()) ? CKR_OK : failure;
}

// Builds the block that a correct signature must produce and compares it whole, instead of parsing
// the padding of the recovered one. With a 128-byte modulus and a 35-byte DigestInfo, the expected
// block is 00 01, 90 bytes of FF, 00 and the 35 bytes. Any deviation in padding or data therefore
// gives CKR_SIGNATURE_INVALID.
CK_RV CP11Obj_RSAPubKey::VerifyPkcs1(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* data,
                                     CK_ULONG dataLen) {
  if (data == nullptr && dataLen != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ULONG size = GetModulusSize();
  if (size == 0) {
    return CKR_GENERAL_ERROR;
  }
  // A valid block carries at least eight padding bytes, so longer data was never signed.
  if (dataLen + kPkcs1Overhead > size) {
    return CKR_DATA_LEN_RANGE;
  }
  // The padding fills the entire vector, so its size must be the modulus size for the comparison
  // with the recovered block to work.
  std::vector<unsigned char> expected(size);
  if (Pkcs1PadType1(expected.data(), static_cast<int>(size), data, static_cast<int>(dataLen)) != 1) {
    return CKR_GENERAL_ERROR;
  }
  std::vector<unsigned char> block;
  const CK_RV rv = Recover(signature, signatureLen, CKR_GENERAL_ERROR, &block);
  if (rv != CKR_OK) {
    return rv;
  }
  return block == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CP11Obj_RSAPubKey::VerifyRaw(const unsigned char* signature, CK_ULONG signatureLen, const unsigned char* data,
                                   CK_ULONG dataLen) {
  if (data == nullptr && dataLen != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  std::vector<unsigned char> block;
  const CK_RV rv = Recover(signature, signatureLen, CKR_SIGNATURE_INVALID, &block);
  if (rv != CKR_OK) {
    return rv;
  }
  // Both sides are compared as big-endian numbers, so zeros in front do not count. A block 00 00
  // 12 34 and data 00 12 34 skip 2 and 1 bytes, and both leave 12 34. Unequal remaining lengths
  // are reported as CKR_DATA_LEN_RANGE, equal lengths with other bytes as CKR_SIGNATURE_INVALID.
  const CK_ULONG blockSkip = LeadingZeros(block.data(), block.size());
  const CK_ULONG dataSkip = dataLen == 0 ? 0 : LeadingZeros(data, dataLen);
  if (block.size() - blockSkip != dataLen - dataSkip) {
    return CKR_DATA_LEN_RANGE;
  }
  if (dataLen - dataSkip == 0) {
    return CKR_OK;
  }
  return std::memcmp(block.data() + blockSkip, data + dataSkip, dataLen - dataSkip) == 0 ? CKR_OK
                                                                                          : CKR_SIGNATURE_INVALID;
}

// Serves both recover calls, which differ only in stripZeros. The signature is processed even when
// out is null, because the stripped length is known only from the recovered block. For a 128-byte
// block starting 00 01, the answer is 128 bytes whole and 127 stripped. The padding is neither
// checked nor removed.
CK_RV CP11Obj_RSAPubKey::RecoverInto(const unsigned char* signature, CK_ULONG signatureLen, bool stripZeros,
                                     unsigned char* out, CK_ULONG* outLen) {
  if (outLen == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  std::vector<unsigned char> block;
  const CK_RV rv = Recover(signature, signatureLen, CKR_SIGNATURE_INVALID, &block);
  if (rv != CKR_OK) {
    return rv;
  }
  const CK_ULONG skip = stripZeros ? LeadingZeros(block.data(), block.size()) : 0;
  const CK_ULONG needed = block.size() - skip;
  if (out == nullptr) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    return CKR_BUFFER_TOO_SMALL;
  }
  // A block of nothing but zeros strips down to no bytes; the copy is then skipped and the length
  // reported is 0.
  if (needed != 0) {
    std::memcpy(out, block.data() + skip, needed);
  }
  *outLen = needed;
  return CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::VerifyRecoverRaw(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out,
                                          CK_ULONG* outLen) {
  return RecoverInto(signature, signatureLen, false, out, outLen);
}

CK_RV CP11Obj_RSAPubKey::VerifyRecover(const unsigned char* signature, CK_ULONG signatureLen, unsigned char* out,
                                       CK_ULONG* outLen) {
  return RecoverInto(signature, signatureLen, true, out, outLen);
}

CK_RV CP11Obj_RSAPubKey::Sm2Encrypt(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if (in == nullptr || outLen == nullptr) {
    return CKR_DATA_INVALID;
  }
  CTokenBase* token = nullptr;
  // The token and its key are looked up before the point is examined, so a lookup failure is
  // reported ahead of a bad point.
  CK_RV rv = TokenForCardKey(CKR_KEY_HANDLE_INVALID, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  const CP11ObjAttr* point = GetAttribute(CKA_MODULUS);
  if (point == nullptr || point->GetLength() != kSm2PointSize) {
    return CKR_DATA_INVALID;
  }
  // On entry this is the caller's capacity. The token updates the local copy, which goes back to
  // *outLen whether or not the call succeeds.
  unsigned long tokenLen = *outLen;
  rv = token->Sm2Encrypt(GetKeySpec(), point->GetValue(), in, len, out, &tokenLen);
  *outLen = tokenLen;
  return rv;
}

CK_BYTE CP11Obj_RSAPubKey::RsaPublicByte(const unsigned char* in, CK_ULONG len, unsigned char* out,
                                         CK_ULONG* outLen) {
  return RsaPublic(in, len, out, outLen) ? 1 : 0;
}

bool CP11Obj_RSAPubKey::EncryptPkcs1(const unsigned char* in, CK_ULONG len, unsigned char* out, CK_ULONG* outLen) {
  if (outLen == nullptr || out == nullptr || (in == nullptr && len != 0) || !EnsurePublicKey()) {
    return false;
  }
  const CK_ULONG size = evp_->Size();
  // The padding takes at least 11 bytes, so a 128-byte modulus allows at most 117 bytes of input,
  // and out must have room for the full 128. A refusal here leaves *outLen as it was.
  if (len + kPkcs1Overhead > size || *outLen < size) {
    return false;
  }
  if (!evp_->EncryptPkcs1(in, len, out)) {
    return false;
  }
  *outLen = size;
  return true;
}

// Builds the DigestInfo for the message and lets VerifyPkcs1 check it. signMechanism selects the
// table entry that gives both the digest to run and the encoded prefix; the callers here pass the
// MD2, MD5 and SHA-1 signing mechanisms.
CK_RV CP11Obj_RSAPubKey::VerifyHashed(CK_MECHANISM_TYPE signMechanism, const unsigned char* signature,
                                      CK_ULONG signatureLen, const unsigned char* message, CK_ULONG messageLen) {
  if (message == nullptr && messageLen != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  const DigestInfoEntry* entry = FindDigestInfo(signMechanism);
  std::unique_ptr<CDigestObj> digest = CDigestObj::Create(entry->digestMechanism);
  if (digest == nullptr) {
    return CKR_GENERAL_ERROR;
  }
  // The vector begins as the prefix and then grows by the hash length, so Final can write the hash
  // directly behind the prefix. For SHA-1 that is 15 + 20 = 35 bytes. The resize must come before
  // Final, which writes into the added space.
  std::vector<unsigned char> digestInfo(entry->prefix, entry->prefix + entry->prefixLength);
  digestInfo.resize(entry->prefixLength + entry->hashLength);
  digest->Update(message, messageLen);
  digest->Final(digestInfo.data() + entry->prefixLength);
  return VerifyPkcs1(signature, signatureLen, digestInfo.data(), digestInfo.size());
}

CK_RV CP11Obj_RSAPubKey::VerifyMd2(const unsigned char* signature, CK_ULONG signatureLen,
                                   const unsigned char* message, CK_ULONG messageLen) {
  return VerifyHashed(CKM_MD2_RSA_PKCS, signature, signatureLen, message, messageLen);
}

CK_RV CP11Obj_RSAPubKey::VerifyMd5(const unsigned char* signature, CK_ULONG signatureLen,
                                   const unsigned char* message, CK_ULONG messageLen) {
  return VerifyHashed(CKM_MD5_RSA_PKCS, signature, signatureLen, message, messageLen);
}

CK_RV CP11Obj_RSAPubKey::VerifySha1(const unsigned char* signature, CK_ULONG signatureLen,
                                    const unsigned char* message, CK_ULONG messageLen) {
  return VerifyHashed(CKM_SHA1_RSA_PKCS, signature, signatureLen, message, messageLen);
}

CK_RV CP11Obj_RSAPubKey::VerifyOnToken(const unsigned char* first, CK_ULONG firstLen, const unsigned char* second,
                                       CK_ULONG secondLen) {
  if (first == nullptr || second == nullptr) {
    return CKR_DATA_INVALID;
  }
  CTokenBase* token = nullptr;
  const CK_RV rv = TokenForCardKey(CKR_DATA_INVALID, &token);
  if (rv != CKR_OK) {
    return rv;
  }
  // The token call takes the data before the signature, the reverse of this method's own
  // parameters, so the two pairs swap places here.
  return token->VerifySignature(GetKeySpec(), second, secondLen, first, firstLen);
}
