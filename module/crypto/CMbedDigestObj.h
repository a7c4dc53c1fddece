#pragma once

#include <mbedtls/md.h>

#include "crypto/CDigestObj.h"

// A digest computed by mbed TLS's message-digest layer, for the algorithms OpenSSL's
// default provider lacks (MD2); the concrete classes choose the algorithm and their name.
class CMbedDigestObj : public CDigestObj {
 public:
  ~CMbedDigestObj() override;

  void Init() override;
  void Update(const unsigned char* data, CK_ULONG len) override;
  void Final(unsigned char* out) override;
  int GetLength() const override;

 protected:
  // Throws std::bad_alloc when the context cannot be set up.
  CMbedDigestObj(mbedtls_md_type_t type, const char* name);

 private:
  const mbedtls_md_info_t* info_;
  mbedtls_md_context_t context_;
};
