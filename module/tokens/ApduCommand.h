#pragma once

#include <cstdint>
#include <vector>

// Secure-messaging kinds of a command.
enum SmKind : unsigned int {
  kSmNone = 0,           // plain command
  kSmMac = 1,            // 4-byte command MAC under the challenge
  kSmEncryptMac = 2,     // data encrypted, then MACed
  kSmEncryptChallenge = 3,  // bank token only: the challenge encrypted into the data
};

// One ISO/IEC 7816-4 command: header, Lc, Le and the data it carries. The serialiser
// refuses a command whose Lc differs from the number of data bytes.
class ApduCommand {
 public:
  ApduCommand() = default;
  // Copies lc bytes from data when lc is not 0 and data is not null.
  ApduCommand(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc, const unsigned char* data,
              uint64_t le);

  void Set(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc, const unsigned char* data,
           uint64_t le);
  // Replaces the data with a copy; Lc is left as it is (callers set it themselves).
  void SetData(const unsigned char* data, uint64_t len);

  uint64_t cla = 0;
  uint64_t ins = 0;
  uint64_t p1 = 0;
  uint64_t p2 = 0;
  uint64_t lc = 0;
  uint64_t le = 0;
  std::vector<unsigned char> data;
};
