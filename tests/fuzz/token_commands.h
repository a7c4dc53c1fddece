/*
 * Runs one driver call against a token whose answers the fuzz input has already queued, and traps
 * when the call breaks its output bounds. Arguments such as the PIN, file ids and cipher bytes are
 * fixed, so only the chosen command and the queued answers vary. Error returns are accepted:
 * reported lengths are checked only after CKR_OK, guard bytes after success and failure alike.
 */
#pragma once

// The commands both token families answer through the driver interface, picked by a
// number below kTokenCommands: every command reads only what the token's answers hold and
// writes only into the room it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_frames.h"
#include "tokens/CTokenBase.h"

namespace talmor::fuzz {

// Must equal the number of cases in RunTokenCommand. The bank token's target numbers its own
// commands from here on, so a change shifts which input byte picks which command.
constexpr uint8_t kTokenCommands = 14;

// A decryption on the card: its plaintext stays within the room it was given.
template <typename Decrypt>
inline void CheckDecryption(size_t cipherLength, size_t room, Decrypt decrypt) {
  const std::vector<unsigned char> cipher(cipherLength, 0x42);
  Guarded plain(room);
  // Goes in as the room and comes back as the plaintext's length.
  unsigned long plainLen = plain.size;
  if (decrypt(cipher.data(), static_cast<unsigned long>(cipher.size()), plain.data(), &plainLen) == CKR_OK) {
    Check(plainLen <= plain.size);
  }
  Check(plain.Intact());
}

inline void RunTokenCommand(CTokenBase& token, uint8_t which) {
  const std::string pin = "12345678";
  const auto* pinBytes = reinterpret_cast<const unsigned char*>(pin.data());
  // The remainder lets a caller pass a raw input byte: 20 gives 20 % 14 = 6, the random bytes.
  switch (which % kTokenCommands) {
    case 0: {
      // The call is told no size, so the guard begins right at the ninth byte and shows a longer
      // serial number.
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
      // The pack stands for the four arguments CheckDecryption passes: cipher text, its length,
      // output and output length.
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

}  // namespace talmor::fuzz
