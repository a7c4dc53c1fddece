/*
 * Runs 3DES and AES through OpenSSL's EVP calls. Create resolves both the ECB and the CBC cipher
 * up front; CryptBlocks then asks KeyedContext for the context of its mode and direction, sets the
 * IV for CBC and feeds the data in pieces.
 */
#include "crypto/CEvpCipherObj.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>

#include "crypto/EvpLibrary.h"

namespace {

// EVP takes an int length: longer input goes in pieces of whole blocks.
constexpr size_t kMostPerUpdate = size_t{1} << 30;

// The same index serves ciphers_ and contexts_, so it must match the {ecb, cbc} order of the
// constructor.
int Index(CCipherObj::Mode mode) { return mode == CCipherObj::Mode::kEcb ? 0 : 1; }

// OpenSSL's names of the ECB and CBC forms of the algorithm with that key length.
bool CipherNames(CCipherObj::Algorithm algorithm, size_t keyLength, const char** ecb, const char** cbc) {
  // The key length is not looked at here: CCipherObj::Create has already required the 24 bytes
  // that EVP reads for 3DES.
  if (algorithm == CCipherObj::Algorithm::kDes3) {
    *ecb = "DES-EDE3-ECB";
    *cbc = "DES-EDE3-CBC";
    return true;
  }
  if (algorithm != CCipherObj::Algorithm::kAes) return false;
  switch (keyLength) {
    case 16:
      *ecb = "AES-128-ECB";
      *cbc = "AES-128-CBC";
      return true;
    case 24:
      *ecb = "AES-192-ECB";
      *cbc = "AES-192-CBC";
      return true;
    case 32:
      *ecb = "AES-256-ECB";
      *cbc = "AES-256-CBC";
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<CCipherObj> CEvpCipherObj::Create(Algorithm algorithm, const unsigned char* key, size_t keyLength) {
  const char* ecbName = nullptr;
  const char* cbcName = nullptr;
  if (!CipherNames(algorithm, keyLength, &ecbName, &cbcName)) return nullptr;
  // The engine keeps these pointers without owning them, so they must stay valid as long as it
  // lives.
  const EVP_CIPHER* ecb = EvpLibrary::Cipher(ecbName);
  const EVP_CIPHER* cbc = EvpLibrary::Cipher(cbcName);
  if (ecb == nullptr || cbc == nullptr) return nullptr;
  // The nothrow form covers the object itself; the base class's key copy can still throw, which
  // CCipherObj::Create catches.
  return std::unique_ptr<CCipherObj>(new (std::nothrow) CEvpCipherObj(algorithm, key, keyLength, ecb, cbc));
}

CEvpCipherObj::CEvpCipherObj(Algorithm algorithm, const unsigned char* key, size_t keyLength, const EVP_CIPHER* ecb,
                             const EVP_CIPHER* cbc)
    : CCipherObj(algorithm, key, keyLength), ciphers_{ecb, cbc} {}

EVP_CIPHER_CTX* CEvpCipherObj::KeyedContext(Mode mode, bool encrypt) {
  Context& held = contexts_[Index(mode)][encrypt ? 1 : 0];
  if (held) return held.get();
  Context context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  // With padding on, decryption would hold back the last block for a final call that CryptBlocks
  // never makes, and its check of produced would fail.
  unsigned int padding = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding), OSSL_PARAM_END};
  if (EVP_CipherInit_ex2(context.get(), ciphers_[Index(mode)], Key().data(), nullptr, encrypt ? 1 : 0, params) != 1) {
    return nullptr;
  }
  // Stored only once keyed, so a failed setup leaves the slot empty and the next call tries again.
  held = std::move(context);
  return held.get();
}

CK_RV CEvpCipherObj::CryptBlocks(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len,
                                 const unsigned char* iv) {
  EVP_CIPHER_CTX* context = KeyedContext(mode, encrypt);
  if (context == nullptr) return CKR_HOST_MEMORY;
  // The key schedule stays; only the chain starts again from the caller's IV.
  bool ok = mode == Mode::kEcb || EVP_CipherInit_ex2(context, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) == 1;
  for (size_t done = 0; ok && done < len;) {
    // A length of 2^30 + 16 goes as 2^30 and then 16 bytes; the context carries the CBC chain from
    // one piece to the next.
    const size_t piece = len - done < kMostPerUpdate ? len - done : kMostPerUpdate;
    int produced = 0;
    ok = EVP_CipherUpdate(context, out + done, &produced, in + done, static_cast<int>(piece)) == 1 &&
         produced == static_cast<int>(piece);
    done += piece;
  }
  if (!ok) {
    // Whatever the context holds now, the next call starts from a fresh one.
    contexts_[Index(mode)][encrypt ? 1 : 0].reset();
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}
