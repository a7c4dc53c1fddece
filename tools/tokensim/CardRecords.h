#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tokensim/KeyContainer.h"

namespace tokensim {

// The creation and installation records of the card's standard layout, for personalising
// a card without a host: the same bytes a host's formatting run sends.
class CardRecords {
 public:
  using Key16 = std::array<uint8_t, 16>;

  static std::vector<uint8_t> MasterFile(const Key16& creationKey);
  static std::vector<uint8_t> AtrFile();
  static std::vector<uint8_t> Application(uint16_t size, const Key16& creationKey);
  static std::vector<uint8_t> KeyFile();
  static std::vector<uint8_t> PrivateKeySlot();
  static std::vector<uint8_t> PublicKeySlot();
  static std::vector<uint8_t> TransportKey(uint8_t type, uint8_t rights, const Key16& key);
  static std::vector<uint8_t> ZeroKey();
  static std::vector<uint8_t> Pin(bool so, uint8_t tries, const Key16& digest);
  static std::vector<uint8_t> ElementaryFile(uint16_t fid, uint16_t size, uint8_t access);
  // How the tokens hand out an RSA public key: 45, the length of e, e least significant
  // byte first, 4E 82, the length of n (two bytes, big-endian), n least significant first.
  static std::vector<uint8_t> RsaPublicKeyAnswer(const RsaKeyParts& rsa);

  static constexpr uint16_t kHeaderFile = 0xA001;
  static constexpr uint16_t kPublicArea = 0xA002;
  static constexpr uint16_t kPrivateArea = 0xA003;
  static constexpr uint16_t kHeaderSize = 474;
  static constexpr uint16_t kApplicationFid = 0x2001;
  static const std::array<uint8_t, 14> kApplicationName;  // "QUILLMARK-QMPK"
};

}  // namespace tokensim
