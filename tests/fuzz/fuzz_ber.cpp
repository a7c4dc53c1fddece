// One BER item read from any bytes: the value it names lies inside the input, and the
// parts it reports agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/BerTlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  int tagClass = 0;
  bool constructed = false;
  unsigned long tagNumber = 0;
  const unsigned char* value = nullptr;
  int valueLength = 0;
  const int length = BerTlv::Read(data, static_cast<int>(size), &tagClass, &constructed, &tagNumber, &value,
                                  &valueLength);
  if (length < 0) return 0;
  if (length != valueLength) std::abort();
  if (length > 0 && (value == nullptr || value < data || value + valueLength > data + size)) std::abort();
  if ((tagClass & ~0xC0) != 0) std::abort();  // the class bits as the identifier has them
  // Read again without the outputs: the same answer.
  if (BerTlv::Read(data, static_cast<int>(size), nullptr, nullptr, nullptr, nullptr, nullptr) != length) std::abort();
  return 0;
}
