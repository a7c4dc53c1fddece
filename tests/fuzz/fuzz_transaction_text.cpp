// Whether a message is a transaction text, whatever the message: the input's first byte
// picks the format (1, 2 or one the check does not know), the rest is the message, in a
// buffer of exactly its size. The check reads only those bytes, never fails, and a message
// with a zero byte in it is never a text (the parser would stop there, while the token
// shows and signs all of it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_frames.h"
#include "tokens/bank/TransactionText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int format = data[0] % 3 + 1;
  const size_t length = size - 1;
  std::unique_ptr<unsigned char[]> message(new unsigned char[length > 0 ? length : 1]);
  if (length != 0) std::memcpy(message.get(), data + 1, length);
  const int result = TransactionText::IsTransactionText(format, message.get(), length);
  talmor::fuzz::Check(result == 0 || result == 1);
  if (result == 1) {
    talmor::fuzz::Check(format != 3 && length <= TransactionText::kMaxLength);
    talmor::fuzz::Check(std::memchr(message.get(), 0, length) == nullptr);
  }
  return 0;
}
