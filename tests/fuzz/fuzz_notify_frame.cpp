// The notification frames another process writes into this process's FIFO, taken from
// any bytes as the listener takes them: a u32 length (1 to 2048, else the rest is
// dropped) and that many data bytes, which are parsed as a slot-event message. A message
// that parses is built again to the same bytes (the head's copy of the event code aside:
// the receiver takes the record's).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ByteUtils.h"
#include "slots/ProcessNotifyMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= 4) {
    const uint32_t length = GetLEUInt32(data + at);
    at += 4;
    if (length == 0 || length > ProcessNotifyMessage::kMaxSize || length > size - at) return 0;
    SlotEventRecord record;
    if (ProcessNotifyMessage::Parse(data + at, length, &record)) {
      const std::vector<uint8_t> again = ProcessNotifyMessage::Build(record);
      if (again.size() != length || std::memcmp(again.data() + 4, data + at + 4, length - 4) != 0) std::abort();
    }
    at += length;
  }
  return 0;
}
