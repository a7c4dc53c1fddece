/*
 * Converts base64, PEM and DER input to bytes, and splits, searches and rates text. PemBodyDecode
 * strips the frame and the line breaks, then hands the compact text to Base64Decode, which judges
 * characters through Base64CharValue. DerCertSerialNumber steps through nested elements with
 * ReadDerHeader and compares their declared ends itself. PasswordStrength folds the characters
 * into a set of class bits and takes a length threshold from RuleFor. The functions keep no state
 * between calls and work on the caller's buffers.
 */
#include "api/TextUtils.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/ByteUtils.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineBreak = -1;
constexpr int kNotBase64 = -2;

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::size_t Base64Encode(char* out, const unsigned char* in, std::size_t n) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::size_t left = n - i;
    // Missing bytes of a short last group count as zero bits. "Ma" gives 0x4D6100, whose six-bit
    // parts 19, 22 and 4 become "TWE", and the fourth place becomes "=".
    const uint32_t group = (uint32_t{in[i]} << 16) | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0) |
                           (left > 2 ? uint32_t{in[i + 2]} : 0);
    out[written++] = kBase64Alphabet[(group >> 18) & 0x3F];
    out[written++] = kBase64Alphabet[(group >> 12) & 0x3F];
    out[written++] = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out[written++] = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  out[written] = '\0';
  return written;
}

int Base64CharValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // A pad adds zero bits to its group. Because it looks like a valid value here, callers must
  // check its position themselves, as Base64Decode does.
  if (c == '=') return 0;
  if (IsLineBreak(c)) return kLineBreak;
  return kNotBase64;
}

long Base64Decode(unsigned char* out, const char* text, std::size_t length) {
  if (length % 4 != 0) return -1;
  if (length > 0 && text == nullptr) return -1;
  long produced = 0;
  for (std::size_t g = 0; g < length; g += 4) {
    const bool lastGroup = g + 4 == length;
    // Padding may only close the text: "x=" must be followed by "=", and nothing after it.
    int pads = 0;
    // In "TWE=" pads is 1, the group is 0x4D6100 and two bytes, 4D 61, come out. "x===" also
    // counts two pads, and then fails on the "=" at position 1.
    if (lastGroup && text[g + 3] == '=') pads = text[g + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[g + k];
      const bool padPosition = k >= 4 - pads;
      if (c == '=' && !padPosition) return -1;
      const int value = Base64CharValue(c);
      if (value < 0) return -1;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16),
                                    static_cast<unsigned char>(group >> 8),
                                    static_cast<unsigned char>(group)};
    const int count = 3 - pads;
    // produced advances even without a buffer, so a measuring call runs the same validation as a
    // real one.
    if (out != nullptr) std::memcpy(out + produced, bytes, count);
    produced += count;
  }
  return produced;
}

long PemBodyDecode(const char* text, std::size_t length, unsigned char* out, std::size_t capacity) {
  if (text == nullptr) return -1;
  const std::string_view all(text, length);
  constexpr std::string_view kMarker = "-----";

  // With a PEM frame the body follows the marker that closes the BEGIN line.
  std::size_t start = 0;
  const std::size_t first = all.find(kMarker);
  if (first != std::string_view::npos) {
    const std::size_t second = all.find(kMarker, first + kMarker.size());
    // A lone marker is refused, since nothing shows where the BEGIN line ends.
    if (second == std::string_view::npos) return -1;
    start = second + kMarker.size();
  }
  while (start < length && IsLineBreak(all[start])) ++start;
  if (start < length && Base64CharValue(all[start]) < 0) return -1;

  // In bare text no marker follows, so the body runs to the end of the input. The trim below then
  // drops trailing line breaks, blanks and other non-base64 characters, but keeps "=".
  std::size_t end = all.find(kMarker, start);
  if (end == std::string_view::npos) end = length;
  while (end > start && Base64CharValue(all[end - 1]) < 0) --end;

  // Line breaks are still counted here, so the bound errs on the large side: 64 characters, a
  // newline and 4 more make 69, which needs a capacity of 52 although 51 bytes result. It applies
  // even when out is null.
  const std::size_t bodyLength = end - start;
  // Base64 never decodes to more than three quarters of its length, so this bound keeps
  // the decoder inside the caller's buffer.
  if (capacity * 4 < bodyLength * 3) return 0;

  // Base64Decode rejects line breaks and needs whole groups of four, so they are removed first.
  // Blanks inside the body are kept and make the decoding fail.
  std::string compact;
  compact.reserve(bodyLength);
  for (std::size_t i = start; i < end; ++i) {
    if (!IsLineBreak(all[i])) compact.push_back(all[i]);
  }
  return Base64Decode(out, compact.data(), compact.size());
}

namespace {

// One DER element header inside [pos, length).
struct DerHeader {
  unsigned char tag = 0;
  std::size_t headerSize = 0;
  std::size_t contentSize = 0;
};

// Reads the tag and length only, and leaves it to the caller to check that the content fits. The
// bytes 30 82 01 0A give two length octets, a headerSize of 4 and a contentSize of 266.
bool ReadDerHeader(const unsigned char* der, std::size_t length, std::size_t pos, DerHeader& header) {
  if (pos >= length || length - pos < 2) return false;
  header.tag = der[pos];
  const unsigned char first = der[pos + 1];
  if (first < 0x80) {
    header.headerSize = 2;
    header.contentSize = first;
    return true;
  }
  // Long form; indefinite lengths (0x80) are not DER, and more than four length octets
  // would describe content far beyond any certificate.
  const std::size_t octets = first & 0x7F;
  if (octets == 0 || octets > 4) return false;
  if (length - pos - 2 < octets) return false;
  std::size_t value = 0;
  for (std::size_t i = 0; i < octets; ++i) value = (value << 8) | der[pos + 2 + i];
  header.headerSize = 2 + octets;
  header.contentSize = value;
  return true;
}

// End of an element's content as its header declares it (may lie beyond the input).
std::size_t DeclaredEnd(std::size_t pos, const DerHeader& header) {
  return pos + header.headerSize + header.contentSize;
}

}  // namespace

long DerCertSerialNumber(const unsigned char* der, std::size_t length, unsigned char* out,
                         std::size_t capacity) {
  if (der == nullptr) return -1;
  if (length == 0 || der[0] != 0x30) return -2;
  constexpr long kMalformed = -3;

  DerHeader certificate;
  if (!ReadDerHeader(der, length, 0, certificate)) return kMalformed;
  // This end is not compared with length, so a certificate cut off after its serial number still
  // yields it.
  const std::size_t certificateEnd = DeclaredEnd(0, certificate);

  std::size_t pos = certificate.headerSize;
  DerHeader tbs;
  if (!ReadDerHeader(der, length, pos, tbs) || tbs.tag != 0x30) return kMalformed;
  const std::size_t tbsEnd = DeclaredEnd(pos, tbs);
  if (tbsEnd > certificateEnd) return kMalformed;
  pos += tbs.headerSize;

  DerHeader element;
  if (!ReadDerHeader(der, length, pos, element)) return kMalformed;
  // For 30 82 03 00, 30 82 02 00, A0 03 02 01 02, 02 01 05 the version sits at 8 and is skipped as
  // a whole, leaving pos at 13; the serial element ends at 16 and is 3 bytes long.
  if (element.tag == 0xA0) {  // explicit version, absent in v1 certificates
    pos = DeclaredEnd(pos, element);
    if (pos > tbsEnd || !ReadDerHeader(der, length, pos, element)) return kMalformed;
  }
  if (element.tag != 0x02) return kMalformed;
  const std::size_t serialEnd = DeclaredEnd(pos, element);
  // The outer ends are only declared values, so the comparison with length is what keeps the copy
  // below inside the input.
  if (serialEnd > tbsEnd || serialEnd > length) return kMalformed;

  const std::size_t serialSize = serialEnd - pos;
  if (out == nullptr) return static_cast<long>(serialSize);
  if (capacity < serialSize) return 0;
  std::memcpy(out, der + pos, serialSize);
  return static_cast<long>(serialSize);
}

// Earlier contents of args are kept. A quote counts only at the start of a token: x"y z" splits
// into x"y and z", while "a"b gives a and b.
bool SplitArguments(const std::string& text, std::vector<std::string>& args) {
  if (text.empty()) return false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i == n) break;
    if (text[i] == '"') {
      std::size_t close = text.find('"', i + 1);
      if (close == std::string::npos) close = n;
      std::string token = text.substr(i + 1, close - i - 1);
      i = close < n ? close + 1 : n;
      const bool onlyBlanks = token.find_first_not_of(" \t") == std::string::npos;
      if (!onlyBlanks) args.push_back(std::move(token));
      continue;
    }
    std::size_t end = i;
    while (end < n && !IsBlank(text[end])) ++end;
    args.push_back(text.substr(i, end - i));
    i = end;
  }
  return true;
}

unsigned long ReverseBytesCounted(unsigned char* buf, unsigned long length) {
  // Returns before buf is touched, so it may be null for a zero length.
  if (length == 0) return 0;
  ReverseBytes(reinterpret_cast<char*>(buf), length);
  return length / 2;
}

namespace {

enum CharClass : unsigned { kSymbol = 1, kDigit = 2, kUpper = 4, kLower = 8 };

unsigned ClassOf(unsigned char c) {
  if (c >= '0' && c <= '9') return kDigit;
  if (c >= 'A' && c <= 'Z') return kUpper;
  if (c >= 'a' && c <= 'z') return kLower;
  if (c >= 0x20 && c <= 0x7E) return kSymbol;  // the printable rest: space and punctuation
  return 0;
}

// The length above which a password with this set of classes is strong enough, or the
// rule for sets too simple to ever be strong.
struct StrengthRule {
  bool tooSimple;       // -1 up to 16 characters, else 0
  std::size_t minimum;  // 1 when the length is above this, else 0
};

// The key is the exact set of class bits. Case 0 arises when no character is printable ASCII, for
// example in text made up only of UTF-8 multibyte characters.
StrengthRule RuleFor(unsigned classes) {
  switch (classes) {
    case 0:
    case kDigit:
    case kUpper:
    case kLower:
      return {true, 0};
    case kSymbol:
    case kDigit | kUpper:
    case kDigit | kLower:
    case kUpper | kLower:
      return {false, 16};
    case kSymbol | kDigit:
    case kSymbol | kUpper:
    case kSymbol | kLower:
      return {false, 8};
    case kSymbol | kUpper | kLower:
      return {false, 4};
    default:  // three classes with a digit, or all four
      return {false, 0};
  }
}

}  // namespace

// "abcd1234" has digits and lower case, so 8 characters rate 0 and it takes 17 to rate 1. Lower
// case alone rates -1 up to 16 characters and 0 beyond. With a minimum of 0, the four-character
// floor is the only length condition.
int PasswordStrength(const char* text, std::size_t length) {
  if (text == nullptr || length < 4) return -1;
  unsigned classes = 0;
  for (std::size_t i = 0; i < length; ++i) classes |= ClassOf(static_cast<unsigned char>(text[i]));
  const StrengthRule rule = RuleFor(classes);
  if (rule.tooSimple) return length <= 16 ? -1 : 0;
  return length > rule.minimum ? 1 : 0;
}

const char* FindText(const char* text, const char* part) {
  return text == nullptr || part == nullptr ? nullptr : std::strstr(text, part);
}

long TextOffset(const char* text, const char* part) {
  const char* found = FindText(text, part);
  return found == nullptr ? -1 : static_cast<long>(found - text);
}
