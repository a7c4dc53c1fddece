#include "api/BerTlv.h"

#include <cstdint>

namespace {

constexpr int kMaxLengthBytes = 4;
// Tag numbers are read into an unsigned long; four base-128 digits always fit.
constexpr int kMaxTagDigits = 4;

}  // namespace

int BerTlv::Read(const unsigned char* data, int length, int* tagClass, bool* constructed, unsigned long* tagNumber,
                 const unsigned char** value, int* valueLength) {
  if (data == nullptr || length < 2) return -1;
  int pos = 0;
  const unsigned char identifier = data[pos++];
  unsigned long number = identifier & 0x1F;
  if (number == 0x1F) {
    // High tag number: base-128 digits, most significant first, bit 7 set on all but the
    // last; a leading digit of 0 is not the shortest form.
    if ((data[pos] & 0x7F) == 0) return -1;
    number = 0;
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
  if (first == 0x80) return -1;
  if (first > 0x80) {
    const int count = first & 0x7F;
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
  return static_cast<int>(contentLength);
}
