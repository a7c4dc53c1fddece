// The first token family's answers, whatever a card (or something posing as one) sends:
// the input picks one driver command and then gives the answers of the card, one after
// the other (u16 length, little-endian, then the answer with its status word). Every
// command reads only what the answers hold and writes only into the room it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "platform/Settings.h"
#include "tokens/token5815_harness.h"

namespace {

using talmor::test::Token5815UnderTest;

// Room that must stay untouched behind each output buffer.
constexpr size_t kGuard = 16;

struct Guarded {
  explicit Guarded(size_t size) : bytes(size + kGuard, 0xA5), size(size) {}
  unsigned char* data() { return bytes.data(); }
  bool Intact() const {
    for (size_t i = size; i < bytes.size(); ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }
  std::vector<unsigned char> bytes;
  size_t size;
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// A decryption on the card: its plaintext stays within the room it was given.
template <typename Decrypt>
void CheckDecryption(size_t cipherLength, size_t room, Decrypt decrypt) {
  const std::vector<unsigned char> cipher(cipherLength, 0x42);
  Guarded plain(room);
  unsigned long plainLen = plain.size;
  if (decrypt(cipher.data(), static_cast<unsigned long>(cipher.size()), plain.data(), &plainLen) == CKR_OK) {
    Check(plainLen <= plain.size);
  }
  Check(plain.Intact());
}

void RunCommand(Token5815UnderTest& token, uint8_t which) {
  const std::string pin = "12345678";
  const auto* pinBytes = reinterpret_cast<const unsigned char*>(pin.data());
  switch (which % 14) {
    case 0: {
      Guarded serial(8);
      token.GetSerialNumber(serial.data());
      Check(serial.Intact());
      break;
    }
    case 1: {
      PinStatusRecord record{};
      token.GetPinStatus(&record);
      break;
    }
    case 2: {
      Guarded modulus(256), exponent(16);
      unsigned long modulusLen = modulus.size, exponentLen = exponent.size;
      if (token.ReadRsaPublicKey(1, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0) == CKR_OK) {
        Check(modulusLen <= modulus.size && exponentLen <= exponent.size);
      }
      Check(modulus.Intact() && exponent.Intact());
      break;
    }
    case 3: {
      Guarded point(65), second(8);
      unsigned long pointLen = point.size, secondLen = second.size;
      if (token.ReadSm2PublicKey(1, point.data(), &pointLen, second.data(), &secondLen) == CKR_OK) {
        Check(pointLen <= point.size);
      }
      Check(point.Intact() && second.Intact());
      break;
    }
    case 4: {
      Guarded version(2);
      token.GetFirmwareVersion(version.data(), nullptr, 0);
      Check(version.Intact());
      break;
    }
    case 5: {
      TokenStatusRecord record{};
      token.GetTokenStatus(&record);
      break;
    }
    case 6: {
      Guarded random(40);
      token.GenerateRandom(random.data(), random.size);
      Check(random.Intact());
      break;
    }
    case 7: {
      Guarded file(600);
      token.ReadBinary(0xA001, file.data(), 0, file.size);
      Check(file.Intact());
      break;
    }
    case 8: {
      unsigned long size = 0;
      token.GetFileSize(0xA002, &size);
      break;
    }
    case 9: {
      unsigned long count = 0;
      token.GetPinRetryCount(CKU_USER, &count);
      break;
    }
    case 10: {
      uint16_t sw = 0;
      token.VerifyPin(true, CKU_USER, pinBytes, pin.size(), &sw);
      break;
    }
    case 11:
      CheckDecryption(128, 128, [&](auto... args) { return token.RsaDecrypt(1, args...); });
      break;
    case 12:
      CheckDecryption(160, 64, [&](auto... args) { return token.Sm2Decrypt(1, args...); });
      break;
    case 13: {
      uint16_t sw = 0;
      token.ChangePin(CKU_USER, pinBytes, pin.size(), pinBytes, pin.size(), &sw);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool settings = [] {
    Settings::UseFile(talmor::build::kSettingsPath);
    return true;
  }();
  (void)settings;
  if (size < 1) return 0;
  Token5815UnderTest token;
  token.SetKeyPositions(4);
  for (size_t at = 1; at + 2 <= size;) {
    const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    token.QueueAnswer(std::vector<unsigned char>(data + at, data + at + take));
    at += take;
  }
  RunCommand(token, data[0]);
  return 0;
}
