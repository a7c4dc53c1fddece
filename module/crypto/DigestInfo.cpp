/*
 * Maps RSA hash-and-sign mechanisms to their DigestInfo prefixes and, in the other direction,
 * works out from an input's length and leading bytes which hash it carries. Both directions read
 * one constant table: the recogniser walks its own list of mechanisms and looks each up there, so
 * a prefix is stated in one place. The tables are constant, so concurrent calls need no lock.
 */
#include "crypto/DigestInfo.h"

#include <cstring>
#include <iterator>

namespace {

const unsigned char kMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const unsigned char kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const unsigned char kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Prefix lengths come from sizeof, so they follow the arrays; the last column is the hash length
// in bytes.
const DigestInfoEntry kEntries[] = {
    {CKM_MD2_RSA_PKCS, CKM_MD2, kMd2, sizeof(kMd2), 16},
    {CKM_MD5_RSA_PKCS, CKM_MD5, kMd5, sizeof(kMd5), 16},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, kSha1, sizeof(kSha1), 20},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224, kSha224, sizeof(kSha224), 28},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, kSha256, sizeof(kSha256), 32},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, kSha384, sizeof(kSha384), 48},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, kSha512, sizeof(kSha512), 64},
};

// The order in which the recogniser tries the DigestInfo forms; SHA-224 is not among
// them.
const CK_MECHANISM_TYPE kRecognised[] = {CKM_MD2_RSA_PKCS,    CKM_MD5_RSA_PKCS,    CKM_SHA1_RSA_PKCS,
                                         CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};

}  // namespace

const DigestInfoEntry* FindDigestInfo(CK_MECHANISM_TYPE signMechanism) {
  for (const DigestInfoEntry& entry : kEntries) {
    if (entry.signMechanism == signMechanism) {
      // Points into the static table: the caller must not free it, and it stays valid while the
      // module is loaded.
      return &entry;
    }
  }
  return nullptr;
}

CK_RV RecognizeDigestInfo(const unsigned char* data, CK_ULONG length, CK_MECHANISM_TYPE* mechanism,
                          CK_ULONG* prefixLength) {
  if (data == nullptr || length == 0 || mechanism == nullptr || prefixLength == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  for (CK_MECHANISM_TYPE candidate : kRecognised) {
    const DigestInfoEntry* entry = FindDigestInfo(candidate);
    // The lookup cannot give null here because every mechanism in kRecognised has a row in
    // kEntries; keep that true when adding one. The exact length is tested first, so memcmp never
    // reads past the input. For SHA-256 the length must be 19 + 32 = 51.
    if (length == entry->prefixLength + entry->hashLength &&
        std::memcmp(data, entry->prefix, entry->prefixLength) == 0) {
      *mechanism = entry->signMechanism;
      *prefixLength = entry->prefixLength;
      return CKR_OK;
    }
  }
  // Inputs without a known prefix are judged by length alone. The prefixed forms are 34, 35, 51,
  // 67 or 83 bytes long, so they cannot be confused with these three.
  switch (length) {
    case 36:
      *mechanism = CKM_RSA_PKCS;
      break;
    case 20:
      *mechanism = CKM_SHA1_RSA_PKCS;
      break;
    case 16:
      *mechanism = CKM_MD5_RSA_PKCS;
      break;
    default:
      // Both outputs are still untouched here.
      return CKR_DATA_INVALID;
  }
  *prefixLength = 0;
  return CKR_OK;
}
