// The bank token's session channel, whatever comes back wrapped: with the channel keyed
// as a token keys it, the input's first byte picks what is done with the rest.
//   even: the rest is an answer to unwrap into the room bytes 1 and 2 give (little-endian,
//         at most 4160); an answer that unwraps fits the room and is shorter than what came.
//   odd:  the rest is a command; wrapped, it unwraps to exactly itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bank_channel_key.h"
#include "banktoken_fuzz.h"
#include "fuzz_frames.h"
#include "tokens/MassStorageTunnel.h"

namespace {

using talmor::fuzz::BankTokenUnderFuzz;
using talmor::fuzz::Check;
using talmor::fuzz::Guarded;

BankTokenUnderFuzz& KeyedToken() {
  static talmor::fuzz::BankChannelKey key;
  static BankTokenUnderFuzz token;
  static const bool keyed = [] {
    const std::vector<unsigned char> session = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::vector<unsigned char> answer = key.Seal(session);
    answer.insert(answer.end(), {0x90, 0x00});
    token.QueueAnswer(answer);
    return token.OpenSecureChannel() == CKR_OK && token.ChannelOn();
  }();
  Check(keyed);
  return token;
}

void Unwrap(const CTokenh5kPlov& token, const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t room = (data[0] | static_cast<size_t>(data[1]) << 8) % (MassStorageTunnel::kAreaSize + 1);
  Guarded out(room);
  unsigned long outLen = room;
  const unsigned long len = size - 2;
  if (token.UnwrapResponse(data + 2, len, out.data(), &outLen)) {
    Check(outLen <= room);
    // A wrapped answer loses at least its 80 mark; one in clear is taken as it is.
    Check(len % 8 == 0 && len > 0 ? outLen < len : outLen == len);
  }
  Check(out.Intact());
}

void RoundTrip(const CTokenh5kPlov& token, const uint8_t* data, size_t size) {
  // The key exchange's request goes in clear and is no wrapped command.
  const unsigned char exchange[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
  if (size >= sizeof exchange && std::equal(exchange, exchange + sizeof exchange, data)) return;
  std::vector<unsigned char> wrapped(MassStorageTunnel::kAreaSize);
  unsigned long wrappedLen = wrapped.size();
  if (!token.WrapCommand(data, size, wrapped.data(), &wrappedLen)) {
    Check(size >= wrapped.size());
    return;
  }
  Check(wrappedLen % 64 == 0 && wrappedLen > size);
  Guarded plain(size);
  unsigned long plainLen = size;
  Check(token.UnwrapResponse(wrapped.data(), wrappedLen, plain.data(), &plainLen));
  Check(plainLen == size && std::equal(data, data + size, plain.data()));
  Check(plain.Intact());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BankTokenUnderFuzz& token = KeyedToken();
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    Unwrap(token, data + 1, size - 1);
  } else {
    RoundTrip(token, data + 1, size - 1);
  }
  return 0;
}
