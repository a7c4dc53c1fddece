#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tokensim/Card5815.h"
#include "tokensim/CardKeys.h"

namespace talmor::test {

struct CardAnswer {
  std::vector<uint8_t> data;
  uint16_t sw = 0;
};

// The host's side of a first-family card, for tests: commands encoded as the module's
// serialiser encodes them, and secure messaging computed here with OpenSSL's own DES
// routines, so that the card's checks are tested against an independent implementation.
class CardApduClient {
 public:
  using Transport = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;
  using Bytes = std::vector<uint8_t>;

  explicit CardApduClient(Transport transport);
  explicit CardApduClient(tokensim::Card5815& card);

  // The whole answer split into data and status word; a short answer gives sw 0.
  CardAnswer Raw(const Bytes& bytes);
  CardAnswer Plain(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, size_t le = 0);
  // GET CHALLENGE, then the command with a MAC (encrypted set: data encrypted, then MAC).
  CardAnswer Secured(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, const Bytes& key,
                     bool encrypted);

  // Header, Lc (one byte up to 255, else 00 hi lo), data, Le (one byte up to 255, else 00 hi lo).
  static Bytes Encode(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, size_t le);
  // A protected command under key (8 or 16 bytes) with the challenge as MAC initial value.
  static Bytes Protect(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, const Bytes& key,
                       const std::array<uint8_t, 8>& challenge, bool encrypted);
  // ISO 9797-1 padding method 2, then a single-DES CBC-MAC (8-byte key) or the retail MAC (16).
  static std::array<uint8_t, 4> Mac(const Bytes& key, const std::array<uint8_t, 8>& iv, const Bytes& data);
  // MD5 of the PIN, every FF of the digest made FE.
  static Bytes PinDigest(const std::string& pin);

  // A card formatted the way the host formats one: erase, customer code, master file, ATR
  // file, application "QUILLMARK-QMPK", key file, key slots, transport keys, PINs and the
  // three store files. Returns the first status word other than 9000, or 9000.
  struct FormatPlan {
    tokensim::CardKeys keys;
    std::string soPin = "12345678";
    std::string userPin = "1234";
    uint8_t soTries = 10;
    uint8_t userTries = 6;
    uint8_t containers = 2;
    uint16_t publicSize = 0x1000;
    uint16_t privateSize = 0x0800;
  };
  uint16_t Format(const FormatPlan& plan);

  uint16_t SelectApplication();
  uint16_t Verify(uint8_t ref, const std::string& pin);
  // The PIN information byte (max << 4 | left), or nullopt.
  std::optional<uint8_t> PinInfo(uint8_t ref);

 private:
  Transport transport_;
};

// The keys of the project's settings file in the test build.
tokensim::CardKeys ProjectCardKeys();

}  // namespace talmor::test
