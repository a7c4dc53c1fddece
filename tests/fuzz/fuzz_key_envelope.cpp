// The key envelope and the RSAPrivateKey inside it, parsed from any bytes: every element
// and every key part lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/KeyEnvelope.h"

namespace {

void CheckInside(const KeyEnvelope::Element& element, const uint8_t* data, size_t size) {
  if (element.length < 0) std::abort();
  if (element.length == 0) return;
  if (element.value < data || element.value + element.length > data + size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyEnvelope envelope;
  if (ParseKeyEnvelope(data, size, &envelope)) {
    for (const KeyEnvelope::Element& element : envelope.elements) CheckInside(element, data, size);
  }
  RsaPrivateKeyParts key;
  if (ParseRsaPrivateKey(data, size, &key)) {
    for (const KeyEnvelope::Element& part : key.parts) CheckInside(part, data, size);
  }
  return 0;
}
