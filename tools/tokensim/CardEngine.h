#pragma once

#include <cstdint>
#include <vector>

#include "tokensim/CommandApdu.h"

namespace tokensim {

// The cards' block-cipher engine (INS 40 for SSF33 with a 16-byte key, 42 for SCB2 with a
// 32-byte key), shared by both token families. The real ciphers are the vendor's; this
// stand-in runs AES-128 in their place for SSF33 and AES-256 for SCB2, on OpenSSL, so that
// tests can judge every answer with OpenSSL too.
//
// - Probe: CLA 00, P1 P2 00 00, no data: one 00 byte.
// - Engine: CLA 00 (ECB) or C0 (CBC chained within the command from a zero IV), P1 = key
//   index x 4 + mode (1 encrypt, 2 decrypt), P2 the number of 16-byte blocks, data the key
//   then the blocks. The key travels in the command when the key index is 255 (P1 FD or
//   FE); any other index names a key the card keeps (the caller passes it, or none).
//   The answer is the blocks processed.
class CardEngine {
 public:
  struct Answer {
    std::vector<uint8_t> data;
    uint16_t sw = 0x9000;
  };
  static constexpr uint8_t kKeyInCommand = 63;  // the key index 255 as it survives in P1

  static bool IsEngineCommand(const CommandApdu& c);
  // storedKey: the key the card keeps under the command's key index; null for none.
  static Answer Run(const CommandApdu& c, const std::vector<uint8_t>* storedKey = nullptr);
  static size_t KeyLength(uint8_t ins);
};

}  // namespace tokensim
