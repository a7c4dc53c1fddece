// The bank token's answers, whatever a token (or something posing as one) sends: the input
// picks one driver command and then gives the token's answers and button states, one after
// the other (u16 length, little-endian, then the answer with its status word). Every command
// reads only what the answers hold, writes only into the room it was given, and every wait
// for the button ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "banktoken_fuzz.h"
#include "fuzz_frames.h"
#include "platform/Settings.h"
#include "support/frm/FakeFrm.h"
#include "token_commands.h"
#include "tokens/UserPromptBridge.h"

namespace {

using talmor::fuzz::BankTokenUnderFuzz;
using talmor::fuzz::Check;
using talmor::fuzz::Guarded;

constexpr uint8_t kCommands = talmor::fuzz::kTokenCommands + 8;

// Output that must stay within its room: the call's result, then the length it reports.
template <typename Call>
void CheckOutput(size_t room, Call call) {
  Guarded out(room);
  unsigned long outLen = out.size;
  if (call(out.data(), &outLen) == CKR_OK) Check(outLen <= out.size);
  Check(out.Intact());
}

void Sign(BankTokenUnderFuzz& token, CK_MECHANISM_TYPE type, const std::string& message, size_t room) {
  CK_MECHANISM mechanism = {type, nullptr, 0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  CheckOutput(room, [&](unsigned char* out, unsigned long* outLen) {
    return token.Sign(&mechanism, 1, 128, bytes, message.size(), out, outLen, true);
  });
}

// The bank token's own commands, after the ones both families answer.
void RunCommand(BankTokenUnderFuzz& token, uint8_t which) {
  if (which % kCommands < talmor::fuzz::kTokenCommands) {
    talmor::fuzz::RunTokenCommand(token, which % kCommands);
    return;
  }
  switch (which % kCommands - talmor::fuzz::kTokenCommands) {
    case 0:
      CheckOutput(32, [&](unsigned char* out, unsigned long* outLen) { return token.GetAtr(out, outLen); });
      break;
    case 1:
      Sign(token, CKM_SHA256_RSA_PKCS, "Pay 1,234.56 EUR to DE89 3704 0044 0532 0130 00", 128);
      break;
    case 2:
      token.CountKeyPairs();
      break;
    case 3: {
      int code = 0;
      token.GetCustomerCode(&code);
      break;
    }
    case 4:
      CheckOutput(300, [&](unsigned char* out, unsigned long* outLen) {
        return token.GenerateRsaKeyPair(2, 0, 1024, nullptr, 0, out, outLen);
      });
      break;
    case 5:
      CheckOutput(64, [&](unsigned char* out, unsigned long* outLen) {
        const unsigned char command[] = {0x80, 0xCA, 0x00, 0x00, 0x20};
        return token.SendRawApdu(command, sizeof command, out, outLen, 0, nullptr, 0);
      });
      break;
    case 6: {
      unsigned char info = 0;
      token.ReadPinInfo(0, &info);
      break;
    }
    case 7:
      // A transaction text goes whole and is signed after the button.
      Sign(token, CKM_SHA1_RSA_PKCS,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>收款人</k><v>张三 6222 0212 3456 7890 123</v></M>"
           "<M><k>Amount</k><v>1,234.56</v></M></D></T>",
           128);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool setUp = [] {
    Settings::UseFile(talmor::build::kSettingsPath);
    // A wait for the button reads the state at once and gives up soon: the input decides.
    UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    talmor::test::FakeFrm::Get().Reset();
    return true;
  }();
  (void)setUp;
  if (size < 1) return 0;
  BankTokenUnderFuzz token;
  token.SetKeyPositionSource([](CK_ULONG) -> uint8_t { return 8; });
  for (const auto& answer : talmor::fuzz::SplitFrames(data + 1, size - 1)) token.QueueAnswer(answer);
  RunCommand(token, data[0]);
  return 0;
}
