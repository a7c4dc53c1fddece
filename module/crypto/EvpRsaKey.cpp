/*
 * Turns RSA integers into an OpenSSL key and runs single-block operations on it. Imported numbers
 * are range-checked, packed into a parameter list and handed to the provider; a private key must
 * then pass a trial round trip before the caller gets it. Generation goes the other way and reads
 * the integers back out of the finished key. Private and padded operations set up a new context
 * for each call, while the raw public one reuses a single context under a mutex. Failures come
 * back as null or false.
 */
#include "crypto/EvpRsaKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <vector>

#include "crypto/EvpLibrary.h"
#include "crypto/SecureWipe.h"
#include "crypto/ZeroingAllocator.h"

namespace {

// These bounds apply to imported keys; generation has its own, lower ceiling in kMaxGeneratedBits.
constexpr int kMinModulusBits = 128;
constexpr int kMaxModulusBits = 16384;
constexpr unsigned long kGeneratedExponent = 65537;

struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
// Parameters may hold copies of private integers.
struct ParamFree {
  // The list ends at an entry with a null key. Wiping has to come before the free, while the data
  // pointers are still valid.
  void operator()(OSSL_PARAM* params) const {
    for (OSSL_PARAM* param = params; param != nullptr && param->key != nullptr; ++param) {
      SecureWipe(param->data, param->data_size);
    }
    OSSL_PARAM_free(params);
  }
};
struct CtxFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

// An odd e that is not 1 is at least 3, and zero fails as even, so no separate lower bound is
// needed. The size is checked on n first, which keeps oversized numbers away from the later
// arithmetic.
bool IsUsablePublic(const RsaNumbers& k) {
  if (k.n == nullptr || k.e == nullptr) return false;
  const int bits = BN_num_bits(k.n.get());
  if (bits < kMinModulusBits || bits > kMaxModulusBits) return false;
  if (!BN_is_odd(k.n.get()) || !BN_is_odd(k.e.get()) || BN_is_one(k.e.get())) return false;
  return BN_cmp(k.e.get(), k.n.get()) < 0;
}

// dp = d mod (p - 1), dq = d mod (q - 1), qp = q^-1 mod p, after checking n = p q.
bool DeriveCrt(const RsaNumbers& k, BigNum* dp, BigNum* dq, BigNum* qp) {
  // The scratch numbers hold values derived from the private key, so they are drawn from OpenSSL's
  // secure heap where one is set up.
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  BigNum product(BN_new()), p1(BN_new()), q1(BN_new());
  dp->reset(BN_new());
  dq->reset(BN_new());
  qp->reset(BN_new());
  if (!ctx || !product || !p1 || !q1 || !*dp || !*dq || !*qp) return false;
  // The chain stops at the first failure, and each step uses results of earlier ones. With p = 11,
  // q = 3, n = 33 and d = 7 it gives dp = 7 mod 10 = 7, dq = 7 mod 2 = 1 and qp = 4, since 3 * 4 =
  // 12 = 1 mod 11. The inverse fails when p and q share a factor, for example when they are equal.
  return BN_mul(product.get(), k.p.get(), k.q.get(), ctx.get()) == 1 && BN_cmp(product.get(), k.n.get()) == 0 &&
         BN_sub(p1.get(), k.p.get(), BN_value_one()) == 1 && BN_sub(q1.get(), k.q.get(), BN_value_one()) == 1 &&
         BN_mod(dp->get(), k.d.get(), p1.get(), ctx.get()) == 1 &&
         BN_mod(dq->get(), k.d.get(), q1.get(), ctx.get()) == 1 &&
         BN_mod_inverse(qp->get(), k.q.get(), k.p.get(), ctx.get()) != nullptr;
}

// Reads one integer of a generated key.
bool TakeNumber(EVP_PKEY* key, const char* name, BigNum* out) {
  // Starting from null makes OpenSSL allocate the number; out then owns it.
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return false;
  out->reset(number);
  return true;
}

}  // namespace

// Takes ownership of the key, which the destructor frees.
EvpRsaKey::EvpRsaKey(EVP_PKEY* key, bool isPrivate)
    : key_(key), size_(static_cast<size_t>(EVP_PKEY_get_size(key))), private_(isPrivate) {}

EvpRsaKey::~EvpRsaKey() {
  publicContext_.reset();  // it refers to the key
  EVP_PKEY_free(key_);
}

// Expects numbers its callers have already checked: n and e present, and d too for a private key.
std::unique_ptr<EvpRsaKey> EvpRsaKey::Build(const RsaNumbers& k, bool isPrivate) {
  OSSL_LIB_CTX* library = EvpLibrary::Context();
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (library == nullptr || !build) return nullptr;
  bool ok = OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get()) == 1;
  // Declared outside the branch on purpose: the builder keeps references to pushed numbers until
  // OSSL_PARAM_BLD_to_param copies them, so these must live until then.
  BigNum dp, dq, qp;
  if (ok && isPrivate) {
    ok = OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, k.d.get()) == 1;
    // Without both primes OpenSSL computes with d alone: slower, the same result.
    if (ok && k.p != nullptr && k.q != nullptr) {
      // CRT values in the input are ignored; only the ones derived here reach OpenSSL.
      ok = DeriveCrt(k, &dp, &dq, &qp) &&
           OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qp.get()) == 1;
    }
  }
  if (!ok) return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  ContextPtr context(EVP_PKEY_CTX_new_from_name(library, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection tells OpenSSL which parts to import.
  const int selection = isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) {
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<EvpRsaKey>(new EvpRsaKey(key, isPrivate));
}

std::unique_ptr<EvpRsaKey> EvpRsaKey::FromPublic(const RsaNumbers& numbers) {
  if (!IsUsablePublic(numbers)) return nullptr;
  return Build(numbers, false);
}

std::unique_ptr<EvpRsaKey> EvpRsaKey::FromPrivate(const RsaNumbers& numbers) {
  if (!IsUsablePublic(numbers) || numbers.d == nullptr || BN_is_zero(numbers.d.get())) return nullptr;
  std::unique_ptr<EvpRsaKey> key = Build(numbers, true);
  if (key == nullptr) return nullptr;
  // Parts that do not belong together would sign wrongly without a word; one round trip
  // of a small value finds them, as the old check of the parts did.
  SecretBytes probe(key->Size(), 0), signature(key->Size()), back(key->Size());
  // The block is big-endian, so this makes its value 2, below any modulus accepted above. 0 and 1
  // would prove nothing, as any positive exponent maps them to themselves.
  probe.back() = 2;
  if (!key->Private(probe.data(), signature.data()) || !key->Public(signature.data(), back.data()) ||
      back != probe) {
    return nullptr;
  }
  return key;
}

std::unique_ptr<EvpRsaKey> EvpRsaKey::Generate(unsigned bits, RsaNumbers* numbers) {
  OSSL_LIB_CTX* library = EvpLibrary::Context();
  // The upper bound also keeps the later cast of bits to int in range.
  if (library == nullptr || bits > kMaxGeneratedBits) return nullptr;
  ContextPtr context(EVP_PKEY_CTX_new_from_name(library, "RSA", nullptr));
  BigNum exponent(BN_new());
  if (!context || !exponent || BN_set_word(exponent.get(), kGeneratedExponent) != 1 ||
      EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1) {
    return nullptr;
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(context.get(), &generated) != 1) return nullptr;
  // Wrapped before the reads below, so a failed read frees the key on return. The integers are
  // collected in a local and moved to the caller only once all eight are there, leaving numbers
  // unchanged on failure.
  std::unique_ptr<EvpRsaKey> key(new EvpRsaKey(generated, true));
  RsaNumbers out;
  if (!TakeNumber(generated, OSSL_PKEY_PARAM_RSA_N, &out.n) || !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_E, &out.e) ||
      !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_D, &out.d) ||
      !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_FACTOR1, &out.p) ||
      !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_FACTOR2, &out.q) ||
      !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_EXPONENT1, &out.dp) ||
      !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_EXPONENT2, &out.dq) ||
      !TakeNumber(generated, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &out.qp)) {
    return nullptr;
  }
  *numbers = std::move(out);
  return key;
}

// Private work runs as OpenSSL's decrypt and public work as its encrypt, for the raw operations
// too: without padding both are plain modular exponentiation. The padding can only be set after
// the init call has chosen the operation.
EvpRsaKey::ContextPtr EvpRsaKey::Start(bool usePrivate, int padding) const {
  ContextPtr context(EVP_PKEY_CTX_new_from_pkey(EvpLibrary::Context(), key_, nullptr));
  if (!context) return nullptr;
  const int started = usePrivate ? EVP_PKEY_decrypt_init(context.get()) : EVP_PKEY_encrypt_init(context.get());
  if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) != 1) return nullptr;
  return context;
}

bool EvpRsaKey::Run(EVP_PKEY_CTX* context, bool usePrivate, const unsigned char* in, size_t len, unsigned char* out,
                    size_t size) {
  // Goes in as the room in out and comes back as the bytes written; anything but a full block
  // counts as failure.
  size_t outLen = size;
  const int done = usePrivate ? EVP_PKEY_decrypt(context, out, &outLen, in, len)
                              : EVP_PKEY_encrypt(context, out, &outLen, in, len);
  return done == 1 && outLen == size;
}

bool EvpRsaKey::Transform(bool usePrivate, int padding, const unsigned char* in, size_t len,
                          unsigned char* out) const {
  if (in == nullptr || out == nullptr || (usePrivate && !private_)) return false;
  // A context of its own for each call means concurrent callers share no operation state, so no
  // lock is taken here.
  const ContextPtr context = Start(usePrivate, padding);
  return context != nullptr && Run(context.get(), usePrivate, in, len, out, size_);
}

bool EvpRsaKey::Public(const unsigned char* in, unsigned char* out) const {
  if (in == nullptr || out == nullptr) return false;
  // Covers creation as well as use of the shared context, so it is set up by one thread only and
  // never used by two at once.
  std::lock_guard<std::mutex> lock(publicMutex_);
  if (publicContext_ == nullptr) publicContext_ = Start(false, RSA_NO_PADDING);
  if (publicContext_ == nullptr) return false;
  if (Run(publicContext_.get(), false, in, size_, out, size_)) return true;
  // A refused block (a value not below the modulus) gets a fresh context next time, so
  // nothing a failure left behind reaches the next caller.
  publicContext_.reset();
  return false;
}

bool EvpRsaKey::Private(const unsigned char* in, unsigned char* out) const {
  return Transform(true, RSA_NO_PADDING, in, size_, out);
}

bool EvpRsaKey::EncryptPkcs1(const unsigned char* in, size_t len, unsigned char* out) const {
  // Transform refuses a null input, but an empty message may well come with one. It gets the
  // address of this byte and a length of 0, so the byte is not read as data.
  static const unsigned char kNothing = 0;
  return Transform(false, RSA_PKCS1_PADDING, len == 0 ? &kNothing : in, len, out);
}
