/*
 * Computes digests through mbed TLS's generic layer, on a context that the constructor sets up and
 * the destructor frees.
 */
#include "crypto/CMbedDigestObj.h"

#include <new>

CMbedDigestObj::CMbedDigestObj(mbedtls_md_type_t type, const char* name) : info_(mbedtls_md_info_from_type(type)) {
  SetName(name);
  mbedtls_md_init(&context_);
  // The 0 asks for a plain digest, without the extra buffers of HMAC.
  if (info_ == nullptr || mbedtls_md_setup(&context_, info_, 0) != 0) {
    // A constructor that throws gets no destructor call, so the context is freed here.
    mbedtls_md_free(&context_);
    throw std::bad_alloc();
  }
  Init();
}

CMbedDigestObj::~CMbedDigestObj() { mbedtls_md_free(&context_); }

void CMbedDigestObj::Init() { mbedtls_md_starts(&context_); }

void CMbedDigestObj::Update(const unsigned char* data, CK_ULONG len) {
  if (data != nullptr && len != 0) {
    mbedtls_md_update(&context_, data, len);
  }
}

void CMbedDigestObj::Final(unsigned char* out) {
  if (out != nullptr) {
    mbedtls_md_finish(&context_, out);
  }
}

int CMbedDigestObj::GetLength() const { return mbedtls_md_get_size(info_); }
