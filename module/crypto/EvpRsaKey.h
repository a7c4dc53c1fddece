#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "crypto/BigNum.h"

// The integers of an RSA key, each null until it is known.
struct RsaNumbers {
  BigNum n, e, d, p, q, dp, dq, qp;
};

// An RSA key as OpenSSL computes with it, made in the module's own library context from
// the key's integers once and then used for every operation of the key, so OpenSSL's
// per-key state (the blinding values, the Montgomery tables) is made once as well.
// OpenSSL clears the private integers when the key is freed.
class EvpRsaKey {
 public:
  // Moduli up to this size are generated; larger ones would hold the slot for minutes.
  static constexpr unsigned kMaxGeneratedBits = 8192;

  // A public key of n and e; null unless they are one: n odd and of 128 bits at least, e
  // odd and between 3 and n.
  static std::unique_ptr<EvpRsaKey> FromPublic(const RsaNumbers& numbers);
  // A private key of n, e and d and, when p and q are both known, the CRT values derived
  // from them (given CRT values are not trusted); null unless the key undoes its own
  // public operation.
  static std::unique_ptr<EvpRsaKey> FromPrivate(const RsaNumbers& numbers);
  // A new key of that many bits with the public exponent 65537; all of its integers go
  // into numbers. Null when OpenSSL cannot make one of that size.
  static std::unique_ptr<EvpRsaKey> Generate(unsigned bits, RsaNumbers* numbers);

  ~EvpRsaKey();
  EvpRsaKey(const EvpRsaKey&) = delete;
  EvpRsaKey& operator=(const EvpRsaKey&) = delete;

  // The modulus length in bytes: the length of every block.
  size_t Size() const { return size_; }
  bool IsPrivate() const { return private_; }
  // The raw operations (no padding) on one block of Size() bytes whose value is below the
  // modulus; out receives one block. False for any other input.
  bool Public(const unsigned char* in, unsigned char* out) const;
  bool Private(const unsigned char* in, unsigned char* out) const;
  // A PKCS#1 v1.5 type-2 encryption (random padding) of len bytes, at most Size() - 11,
  // into one block.
  bool EncryptPkcs1(const unsigned char* in, size_t len, unsigned char* out) const;

 private:
  EvpRsaKey(EVP_PKEY* key, bool isPrivate);
  struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  };
  using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

  static std::unique_ptr<EvpRsaKey> Build(const RsaNumbers& numbers, bool isPrivate);
  // A context set up for one kind of operation with that padding; null when OpenSSL refuses.
  ContextPtr Start(bool usePrivate, int padding) const;
  static bool Run(EVP_PKEY_CTX* context, bool usePrivate, const unsigned char* in, size_t len, unsigned char* out,
                  size_t size);
  bool Transform(bool usePrivate, int padding, const unsigned char* in, size_t len, unsigned char* out) const;

  EVP_PKEY* key_;
  size_t size_;
  bool private_;
  // The raw public operation runs for every verification: its context is set up once,
  // and one caller at a time uses it.
  mutable std::mutex publicMutex_;
  mutable ContextPtr publicContext_;
};
