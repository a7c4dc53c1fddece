/*
 * Parses and builds single tag-length-value items without allocating memory or keeping state. Read
 * moves one cursor over identifier, tag digits and length, and fills the outputs after the last
 * check, so a refused item leaves them untouched. The value it reports points into the input,
 * which must outlive it. Write builds the header in a local buffer first, so the total size is
 * known before the caller's buffer is touched.
 */
#include "api/BerTlv.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kMaxLengthBytes = 4;
// Tag numbers are read into an unsigned long; four base-128 digits always fit.
constexpr int kMaxTagDigits = 4;

}  // namespace

int BerTlv::Read(const unsigned char* data, int length, int* tagClass, bool* constructed, unsigned long* tagNumber,
                 const unsigned char** value, int* valueLength) {
  // The shortest item is an identifier and a length byte. This also lets the high-tag branch look
  // at data[1] ahead of its own bounds check.
  if (data == nullptr || length < 2) return -1;
  int pos = 0;
  const unsigned char identifier = data[pos++];
  unsigned long number = identifier & 0x1F;
  if (number == 0x1F) {
    // High tag number: base-128 digits, most significant first, bit 7 set on all but the
    // last; a leading digit of 0 is not the shortest form.
    if ((data[pos] & 0x7F) == 0) return -1;
    number = 0;
    // Digits 0x81 0x00 give 1, then (1 << 7) | 0 = 128. A fifth digit is refused.
    for (int digits = 0;; ++digits) {
      if (pos >= length || digits == kMaxTagDigits) return -1;
      const unsigned char digit = data[pos++];
      number = (number << 7) | (digit & 0x7F);
      if ((digit & 0x80) == 0) break;
    }
  }
  if (pos >= length) return -1;
  const unsigned char first = data[pos++];
  uint64_t contentLength = first;
  // Without this test 0x80 would pass as a short length of 128.
  if (first == 0x80) return -1;
  if (first > 0x80) {
    const int count = first & 0x7F;
    // Comparing with the bytes left keeps the loop below inside the input. The bytes 0x82 0x01
    // 0x00 give 256, and a longer form than needed, such as 0x81 0x05, is accepted as 5.
    if (count > kMaxLengthBytes || count > length - pos) return -1;
    contentLength = 0;
    for (int i = 0; i < count; ++i) contentLength = (contentLength << 8) | data[pos++];
    if (contentLength > INT32_MAX) return -1;
  }
  if (contentLength > static_cast<uint64_t>(length - pos)) return -1;
  if (tagClass != nullptr) *tagClass = identifier & 0xC0;
  if (constructed != nullptr) *constructed = (identifier & 0x20) != 0;
  if (tagNumber != nullptr) *tagNumber = number;
  if (value != nullptr) *value = data + pos;
  if (valueLength != nullptr) *valueLength = static_cast<int>(contentLength);
  // Zero is a valid result, an empty value, so callers must test for a negative one.
  return static_cast<int>(contentLength);
}

int BerTlv::Write(const unsigned char* value, int valueLength, int classBits, int constructedBit,
                  unsigned long tagNumber, unsigned char* output, int* outputLength) {
  if (valueLength < 0 || (value == nullptr && valueLength != 0)) return -1;
  // Worst case: identifier, two tag digits, the length's lead byte and four length bytes.
  unsigned char header[1 + 2 + 1 + kMaxLengthBytes];
  int size = 0;
  const unsigned char tag = static_cast<unsigned char>(tagNumber);
  const unsigned char identifier = static_cast<unsigned char>(classBits | constructedBit);
  if (tag <= 30) {
    header[size++] = identifier | tag;
  } else {
    header[size++] = identifier | 0x1F;
    // Tag 200 becomes the digits 0x81 0x48, since 200 = 1 * 128 + 72.
    if (tag >= 0x80) header[size++] = 0x80 | (tag >> 7);
    header[size++] = tag & 0x7F;
  }
  if (valueLength < 0x80) {
    header[size++] = static_cast<unsigned char>(valueLength);
  } else {
    // A length of 300 needs two bytes and is written 0x82 0x01 0x2C.
    int count = 0;
    for (uint32_t rest = static_cast<uint32_t>(valueLength); rest != 0; rest >>= 8) ++count;
    header[size++] = static_cast<unsigned char>(0x80 | count);
    for (int i = count - 1; i >= 0; --i) header[size++] = static_cast<unsigned char>(valueLength >> (8 * i));
  }
  // Tested before the sum, which would otherwise overflow int.
  if (valueLength > INT32_MAX - size) return -1;
  const int total = size + valueLength;
  if (output == nullptr) {
    if (outputLength != nullptr) *outputLength = total;
    return total;
  }
  if (outputLength == nullptr || *outputLength < total) return -1;
  std::memcpy(output, header, size);
  if (valueLength != 0) std::memcpy(output + size, value, valueLength);
  *outputLength = total;
  return total;
}
