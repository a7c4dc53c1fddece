#pragma once

#include <cstdint>
#include <vector>

namespace tokensim {

// The asymmetric keys held under one key reference. Numbers are big-endian byte strings;
// an empty string is a part the card has not received.
struct RsaKeyParts {
  std::vector<uint8_t> n, e;                // public key
  std::vector<uint8_t> d;                   // private exponent (short-form import)
  std::vector<uint8_t> p, q, dp, dq, qinv;  // CRT parts (generated keys, long-form import)

  bool HasPublic() const { return !n.empty() && !e.empty(); }
  bool HasCrt() const { return !p.empty() && !q.empty() && !dp.empty() && !dq.empty() && !qinv.empty(); }
  bool HasPrivate() const { return HasPublic() && (!d.empty() || HasCrt()); }
  void ClearPrivate();
};

struct Sm2KeyParts {
  std::vector<uint8_t> publicPoint;  // 65 bytes, 04 X Y
  std::vector<uint8_t> privateKey;   // 32 bytes
  void ClearPrivate();
};

struct KeyContainer {
  RsaKeyParts rsa;
  Sm2KeyParts sm2;
  void Wipe();
};

}  // namespace tokensim
