#pragma once

#include <openssl/evp.h>

#include <memory>

#include "crypto/CDigestObj.h"

// A digest computed by OpenSSL's EVP interface with the module's own library context;
// the concrete classes choose the algorithm and their name. OpenSSL fails these steps
// only when memory runs out: Init then throws std::bad_alloc, Update and Final
// std::runtime_error, so no digest is ever reported that was not computed.
class CEvpDigestObj : public CDigestObj {
 public:
  void Init() override;
  void Update(const unsigned char* data, CK_ULONG len) override;
  void Final(unsigned char* out) override;
  int GetLength() const override;

 protected:
  // algorithm: OpenSSL's name of the digest. Throws std::bad_alloc when the digest
  // cannot be set up.
  CEvpDigestObj(const char* algorithm, const char* name);

 private:
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };

  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};
