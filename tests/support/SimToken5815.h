#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/FormatTokenParams.h"
#include "tokens/card/token5815_harness.h"
#include "tokensim/Card5815.h"

namespace talmor::test {

// A first-family driver as a slot creates it, over a simulated card in this process. The
// device opens while the card is inserted; the token's transaction lock is a named mutex
// of the test's own. Every command is recorded (TakeSent) on its way to the card.
class SimToken5815 : public Token5815UnderTest {
 public:
  // opens, when given, counts every OpenDevice call.
  SimToken5815(TokenSlot* slot, const std::string& devicePath, tokensim::Card5815& card, const std::string& mutexName,
               std::atomic<int>* opens = nullptr)
      : Token5815UnderTest([&card](const Bytes& apdu) { return card.Transmit(apdu); }, slot, devicePath),
        card_(card),
        opens_(opens) {
    SetMutexName(mutexName);
  }
  ~SimToken5815() override {
    if (onDestroy) onDestroy();
  }

  // Runs when the driver is deleted.
  std::function<void()> onDestroy;

  CK_RV OpenDevice() override {
    if (opens_ != nullptr) ++*opens_;
    if (!card_.IsPresent()) return CKR_DEVICE_ERROR;
    if (!card_.IsPowered()) card_.PowerOn();
    SetAtr(card_.Atr());
    // The card's cipher engines decide which card mechanisms the driver lists.
    InitAfterOpen();
    return OpenTransactionMutex();
  }
  CK_RV CloseDevice() override { return CKR_OK; }

  // The formatting run belongs to the concrete driver: here every block the driver is
  // handed is kept, and the run answers formatResult.
  CK_RV FormatToken(FormatTokenParams* params, QmfsHeader*, int) override {
    if (params != nullptr) formatBlocks.push_back(*params);
    return formatResult;
  }
  std::vector<FormatTokenParams> formatBlocks;
  CK_RV formatResult = CKR_FUNCTION_NOT_SUPPORTED;

 private:
  tokensim::Card5815& card_;
  std::atomic<int>* opens_;
};

}  // namespace talmor::test
