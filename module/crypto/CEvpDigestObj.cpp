/*
 * Computes digests on one EVP context per object, which the constructor creates and starts, Update
 * feeds and Final finishes.
 */
#include "crypto/CEvpDigestObj.h"

#include <new>
#include <stdexcept>

#include "crypto/EvpLibrary.h"

CEvpDigestObj::CEvpDigestObj(const char* algorithm, const char* name)
    : md_(EvpLibrary::Digest(algorithm)), context_(EVP_MD_CTX_new()) {
  SetName(name);
  if (md_ == nullptr || !context_) {
    throw std::bad_alloc();
  }
  // Called from the constructor, this runs this class's Init even if a derived class overrides it.
  Init();
}

void CEvpDigestObj::Init() {
  if (EVP_DigestInit_ex2(context_.get(), md_, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void CEvpDigestObj::Update(const unsigned char* data, CK_ULONG len) {
  if (data == nullptr || len == 0) {
    return;
  }
  if (EVP_DigestUpdate(context_.get(), data, len) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

void CEvpDigestObj::Final(unsigned char* out) {
  // Returns before the context is finished, so what was fed stays in it.
  if (out == nullptr) {
    return;
  }
  if (EVP_DigestFinal_ex(context_.get(), out, nullptr) != 1) {
    throw std::runtime_error("digest final failed");
  }
}

int CEvpDigestObj::GetLength() const { return EVP_MD_get_size(md_); }
