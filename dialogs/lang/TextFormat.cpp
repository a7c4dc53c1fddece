/*
 * Puts numbers into translated texts without printf and checks UTF-8. FormatText lists the
 * placeholders of both texts with Placeholders, compares them, and hands the text it chooses to
 * Fill.
 */
#include "lang/TextFormat.h"

#include <cctype>
#include <vector>

namespace xcask {

namespace {

// The conversion specifications of a printf-style text, in order ("%%" excluded). A
// specification runs from "%" to its conversion letter.
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      // Steps over the second "%" too, which would otherwise start a specification of its own.
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    // A stray percent sign counts as well: "100% sure" yields "% s", so such a translation is
    // turned down. A "%" at the very end yields just "%".
    found.push_back(text.substr(i, end - i + 1));
    i = end;
  }
  return found;
}

bool OnlyNumbers(const std::vector<std::string>& placeholders) {
  for (const auto& p : placeholders) {
    // Widths and flags fail here too, since Fill replaces only the bare "%d".
    if (p != "%d") return false;
  }
  return true;
}

// Replaces each "%d" by the next number and "%%" by "%". The caller has checked that
// there are as many "%d" as numbers and no other specification.
std::string Fill(const std::string& text, std::initializer_list<long> numbers) {
  std::string out;
  auto next = numbers.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      // The built-in text gets here even if its count differs from numbers: a surplus "%d" is then
      // copied as it stands, and surplus numbers are dropped.
      if (text[i + 1] == 'd' && next != numbers.end()) {
        out += std::to_string(*next++);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string FormatText(const std::string& text, const std::string& builtIn, std::initializer_list<long> numbers) {
  const std::vector<std::string> wanted = Placeholders(builtIn);
  const bool fits = wanted.size() == numbers.size() && OnlyNumbers(wanted);
  // For "%d - %d" with 6 and 12, a translation holding a single "%d" is passed over and the
  // built-in text is filled.
  if (fits && Placeholders(text) == wanted) return Fill(text, numbers);
  return Fill(builtIn, numbers);
}

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra = 0;
    unsigned long min = 0, value = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // min is the smallest value that needs this length; a smaller one is an overlong form. C0 80
      // decodes to 0, below 0x80, and is refused.
      extra = 1, min = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, value = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or a byte from F8 up.
      return false;
    }
    // The character needs extra + 1 bytes; this stops a cut-off one before the loop reads past the
    // end.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
      value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace xcask
