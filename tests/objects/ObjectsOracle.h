/*
 * Wraps OpenSSL's EVP calls in functions that take and return byte vectors, so a test can compute
 * an expected answer in one line. Digest and Cipher load the providers themselves and need no
 * setup call. Failures while producing bytes throw, so a broken oracle stops the test instead of
 * supplying a wrong expectation, while VerifyPkcs1 and RunOpenssl report false. For certificates,
 * TempDir supplies paths, RunOpenssl can fill them and ReadFile brings the result back.
 */
#pragma once

// OpenSSL as the independent oracle of the object tests: digests, ciphers (RC2, RC4 and
// MD2 through the legacy provider), RSA keys and signature checks, and the openssl
// command for certificates.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ; RunOpenssl passes it on so the command sees
// the test's environment.
extern char** environ;

namespace objtest::ossl {

using Bytes = std::vector<unsigned char>;

// The legacy algorithms live in their own provider; the default one must stay loaded.
inline void LoadProviders() {
  struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so
    // both are requested here.
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
    }
  };
  // Built on the first call and kept until the program exits. If a load failed, every later call
  // throws too, since it is not retried.
  static const Providers providers;
  if (providers.legacy == nullptr || providers.fallback == nullptr) throw std::runtime_error("OpenSSL providers");
}

inline Bytes Digest(const char* name, const Bytes& data) {
  LoadProviders();
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("no digest ") + name);
  // Sized for the largest digest OpenSSL has, then cut to the real length: SHA-256 leaves 32
  // bytes.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1;
  EVP_MD_free(md);
  if (!ok) throw std::runtime_error("EVP_Digest");
  out.resize(len);
  return out;
}

// Raw ECB, CBC or stream ciphering without padding; rc2Bits sets RC2's effective bits.
inline Bytes Cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
                    int rc2Bits = 0) {
  LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throw std::runtime_error(std::string("no cipher ") + name);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CipherUpdate may write up to a block more than its input, which the 32 spare bytes cover.
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  // The first init picks only the cipher and direction. The key length must be set before the key
  // is given, or a variable-length cipher such as RC4 would read its default length from the key
  // buffer.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  // RC2 expands its key using the effective bits, so they too must be set before the key goes in.
  if (ok && rc2Bits != 0) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) == 1;
  // The -1 keeps the direction chosen above. With padding off, a block cipher's input must be
  // whole blocks: 16 bytes of AES give 16 back, while 15 fail in the final step and throw.
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
       EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error(std::string("cipher failed ") + name);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The returned Pkey owns the key; the helpers below borrow the raw pointer and do not free it.
inline Pkey RsaKey(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  if (!key) throw std::runtime_error("EVP_RSA_gen");
  return key;
}

// One RSA parameter (OSSL_PKEY_PARAM_RSA_N, _E, _D, _FACTOR1 ...) as big-endian bytes.
inline Bytes RsaPart(EVP_PKEY* key, const char* param) {
  // Must start as null so that OpenSSL allocates the number, which is then freed here.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) throw std::runtime_error(param);
  // The minimal length, without leading zeros: 65537 gives the three bytes 01 00 01, and a prime
  // or CRT value can come out shorter than half the modulus. Pad it where a fixed width is needed.
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// A PKCS#1 v1.5 signature check; md null means the signature covers data as given.
inline bool VerifyPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// As in VerifyPkcs1, the caller hashes first. md adds the DigestInfo prefix that names the hash;
// with null the bytes are padded and signed as they are.
inline Bytes SignPkcs1(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(len);
  const bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
                  EVP_PKEY_sign(ctx, out.data(), &len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("EVP_PKEY_sign");
  out.resize(len);
  return out;
}

// The raw public or private RSA operation (no padding) on one block.
inline Bytes RawRsa(EVP_PKEY* key, const Bytes& block, bool publicOp) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(len);
  bool ok = (publicOp ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
  ok = ok && (publicOp ? EVP_PKEY_encrypt(ctx, out.data(), &len, block.data(), block.size())
                       : EVP_PKEY_decrypt(ctx, out.data(), &len, block.data(), block.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("raw RSA");
  out.resize(len);
  return out;
}

// Runs the openssl command without a shell; true when it exits with 0.
inline bool RunOpenssl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  // argv needs writable char pointers, so the arguments are copied. All copies exist before the
  // first pointer is taken, which keeps the pointers valid until the spawn.
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's stderr is silenced; its stdout stays the test's own.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // Waits for the child, so its output files are complete on return. Death by a signal counts as
  // failure.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary directory removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/talmor-objects-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // Files go first because rmdir removes only an empty directory; a file not named through File
    // would keep it in place.
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(path_.c_str());
  }
  // Only reserves the path and notes it for removal; creating the file is up to the caller, and
  // unlinking one that was not created does no harm.
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace objtest::ossl
