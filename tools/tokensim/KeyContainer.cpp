/*
 * Empties key material: private parts are overwritten in memory before their vectors are cleared,
 * public parts are just cleared.
 */
#include "tokensim/KeyContainer.h"

#include <openssl/crypto.h>

namespace tokensim {
namespace {

void Wipe(std::vector<uint8_t>& v) {
  // Must come before clear(), which sets the size to zero and leaves nothing to overwrite.
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

}  // namespace

void RsaKeyParts::ClearPrivate() {
  for (auto* part : {&d, &p, &q, &dp, &dq, &qinv}) Wipe(*part);
}

void Sm2KeyParts::ClearPrivate() { Wipe(privateKey); }

void KeyContainer::Wipe() {
  rsa.ClearPrivate();
  rsa.n.clear();
  rsa.e.clear();
  sm2.ClearPrivate();
  sm2.publicPoint.clear();
}

}  // namespace tokensim
