#include "tokens/RawApduParser.h"

#include "tokens/ApduCommand.h"

namespace {

constexpr unsigned long kHeader = 4;
constexpr unsigned long kMaxLeBytes = 3;
// A length byte is taken as the start of an extended length only when the command is
// longer than any short form could make it.
constexpr unsigned long kShortFormSlack = 10;

}  // namespace

bool ParseRawApdu(const unsigned char* bytes, unsigned long len, ApduCommand* out) {
  if (bytes == nullptr || out == nullptr || len < kHeader) return false;
  out->Set(bytes[0], bytes[1], bytes[2], bytes[3], 0, nullptr, 0);
  if (len == kHeader) return true;

  unsigned long lc = bytes[4];
  // Five bytes with a non-zero length byte would be ambiguous between Lc and Le.
  if (len == kHeader + 1 && lc != 0) return false;
  unsigned long dataStart = kHeader + 1;
  if (lc + kShortFormSlack < len) {
    lc = lc * 256 + bytes[5];
    if (lc + kShortFormSlack >= len) return false;
    lc = lc * 256 + bytes[6];
    dataStart = kHeader + 3;
  }
  if (lc > len - dataStart) return false;
  const unsigned long rest = len - dataStart - lc;
  if (rest > kMaxLeBytes) return false;

  unsigned long le = 0;
  for (unsigned long i = 0; i < rest; ++i) le = (le << 8) | bytes[dataStart + lc + i];
  out->Set(bytes[0], bytes[1], bytes[2], bytes[3], lc, bytes + dataStart, le);
  return true;
}
