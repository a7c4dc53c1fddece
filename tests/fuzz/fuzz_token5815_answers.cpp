// The first token family's answers, whatever a card (or something posing as one) sends:
// the input picks one driver command and then gives the answers of the card, one after
// the other (u16 length, little-endian, then the answer with its status word). Every
// command reads only what the answers hold and writes only into the room it was given.
#include <cstddef>
#include <cstdint>

#include "BuildConfig.h"
#include "fuzz_frames.h"
#include "platform/Settings.h"
#include "token_commands.h"
#include "tokens/card/token5815_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool settings = [] {
    Settings::UseFile(talmor::build::kSettingsPath);
    return true;
  }();
  (void)settings;
  if (size < 1) return 0;
  talmor::test::Token5815UnderTest token;
  token.SetKeyPositions(4);
  for (const auto& answer : talmor::fuzz::SplitFrames(data + 1, size - 1)) token.QueueAnswer(answer);
  talmor::fuzz::RunTokenCommand(token, data[0]);
  return 0;
}
