/*
 * Splits a raw command into header, data and expected length by looking at its total length and
 * its fifth byte. Parse settles the commands without data first, then finds the data's length and
 * start, and leaves what follows the data to ParseTrailer.
 */
#include "tokensim/CommandApdu.h"

#include <algorithm>

namespace tokensim {
namespace {

size_t Be16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

// What follows the data: nothing, a one-, two- or three-byte Le, or reader padding.
bool ParseTrailer(const uint8_t* p, size_t n, std::optional<size_t>& le) {
  switch (n) {
    case 0:
      return true;
    case 1:
      le = p[0] == 0 ? 256 : p[0];
      return true;
    case 2:
      le = Be16(p) == 0 ? 65536 : Be16(p);
      return true;
    case 3:
      // The long form starts with a zero byte: 00 01 00 means 256, and 00 00 00 means 65536.
      if (p[0] == 0) {
        le = Be16(p + 1) == 0 ? 65536 : Be16(p + 1);
        return true;
      }
      return false;
    default:
      // A reader that rounds commands up to its transfer size fills with zeros.
      return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
  }
}

}  // namespace

std::optional<CommandApdu> CommandApdu::Parse(const std::vector<uint8_t>& bytes) {
  const size_t n = bytes.size();
  if (n < 4) return std::nullopt;
  CommandApdu apdu;
  apdu.cla = bytes[0];
  apdu.ins = bytes[1];
  apdu.p1 = bytes[2];
  apdu.p2 = bytes[3];
  if (n == 4) return apdu;
  const uint8_t* p = bytes.data();
  if (n == 5) {
    apdu.le = p[4] == 0 ? 256 : p[4];
    return apdu;
  }
  size_t lc = 0;
  size_t dataStart = 0;
  // A nonzero fifth byte is a one-byte data length. A zero one opens the long form: after the
  // header, 00 00 01 AA carries the single data byte AA.
  if (p[4] != 0) {
    lc = p[4];
    dataStart = 5;
    apdu.lcFieldLength = 1;
  } else if (n < 7) {
    return std::nullopt;
  } else if (n == 7) {
    apdu.le = Be16(p + 5) == 0 ? 65536 : Be16(p + 5);
    return apdu;
  } else {
    lc = Be16(p + 5);
    dataStart = 7;
    apdu.lcFieldLength = 3;
    if (lc == 0) return std::nullopt;
  }
  // Must come before the copy and the subtraction below, which would otherwise run past the end or
  // wrap.
  if (n < dataStart + lc) return std::nullopt;
  apdu.data.assign(p + dataStart, p + dataStart + lc);
  if (!ParseTrailer(p + dataStart + lc, n - dataStart - lc, apdu.le)) return std::nullopt;
  return apdu;
}

}  // namespace tokensim
