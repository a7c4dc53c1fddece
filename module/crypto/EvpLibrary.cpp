/*
 * Keeps one private OpenSSL context for the process and caches the algorithms fetched from it. The
 * static functions forward to a single registry, built on first use, which loads the default
 * provider and then serves look-ups by name under a mutex. If set-up fails, look-ups and the
 * context come back null. Callers borrow what they get and must not free it.
 */
#include "crypto/EvpLibrary.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

class Registry {
 public:
  Registry() {
    // OpenSSL frees its own state at exit. Initialising it before this registry is
    // complete registers that clean-up first, so it runs after this destructor.
    OPENSSL_init_crypto(0, nullptr);
    context_ = OSSL_LIB_CTX_new();
    if (context_ != nullptr) provider_ = OSSL_PROVIDER_load(context_, "default");
  }

  ~Registry() {
    // Order matters: the fetched methods depend on the provider, and the provider on the context,
    // so they are released in that sequence.
    for (auto& entry : digests_) EVP_MD_free(entry.second);
    for (auto& entry : ciphers_) EVP_CIPHER_free(entry.second);
    if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
    OSSL_LIB_CTX_free(context_);
  }

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const EVP_MD* Digest(const char* name) { return Find(digests_, name, EVP_MD_fetch); }
  const EVP_CIPHER* Cipher(const char* name) { return Find(ciphers_, name, EVP_CIPHER_fetch); }
  // A context whose provider failed to load is reported as null, so no key is made in it.
  OSSL_LIB_CTX* Context() const { return provider_ == nullptr ? nullptr : context_; }

 private:
  template <typename Method, typename Fetch>
  Method* Find(std::vector<std::pair<std::string, Method*>>& fetched, const char* name, Fetch fetch) {
    // Held through the fetch, so two threads asking for the same new name cannot fetch it twice.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : fetched) {
      if (entry.first == name) return entry.second;
    }
    if (provider_ == nullptr) return nullptr;
    // Room first: once fetched, the method is kept without anything left to fail.
    std::pair<std::string, Method*> entry(name, nullptr);
    fetched.reserve(fetched.size() + 1);
    entry.second = fetch(context_, name, nullptr);
    // A failure is not cached; the next call for this name tries again.
    if (entry.second == nullptr) return nullptr;
    fetched.push_back(std::move(entry));
    return fetched.back().second;
  }

  std::mutex mutex_;
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  std::vector<std::pair<std::string, EVP_MD*>> digests_;
  std::vector<std::pair<std::string, EVP_CIPHER*>> ciphers_;
};

Registry& Instance() {
  // C++ makes this initialisation thread-safe, so the first callers may race here.
  static Registry registry;
  return registry;
}

}  // namespace

const EVP_MD* EvpLibrary::Digest(const char* name) { return Instance().Digest(name); }

const EVP_CIPHER* EvpLibrary::Cipher(const char* name) { return Instance().Cipher(name); }

OSSL_LIB_CTX* EvpLibrary::Context() { return Instance().Context(); }
