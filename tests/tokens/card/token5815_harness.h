#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tokens/card/CToken5815.h"

namespace talmor::test {

// The first family's command set with its own device form (HID reports on the control
// pipe): the operations of the concrete driver that these tests do not reach answer
// CKR_FUNCTION_NOT_SUPPORTED, and the engine probes answer what the test sets.
class BareToken5815 : public CToken5815 {
 public:
  explicit BareToken5815(TokenSlot* slot = nullptr, const std::string& name = "token5815-test")
      : CToken5815(slot, name, true) {}

  CK_RV ProbeSsf33() override { return probeSsf33; }
  CK_RV ProbeScb2() override { return probeScb2; }
  CK_RV probeSsf33 = CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV probeScb2 = CKR_FUNCTION_NOT_SUPPORTED;

  CK_RV FormatToken(FormatTokenParams*, QmfsHeader*, int) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV EraseFileSystem(const unsigned char*, unsigned long) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV Sign(CK_MECHANISM*, unsigned long, unsigned long, const unsigned char*, unsigned long, unsigned char*,
             unsigned long*, bool) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV VerifySignature(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                        unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
};

// A first-family driver over an in-process transport: every command that reaches the
// transport is recorded, and the answer comes from a card function (the simulator) or,
// without one, from a queue of scripted answers. The answer-to-reset request is answered
// by the transport itself, as the real transports do.
class Token5815UnderTest : public BareToken5815 {
 public:
  using Bytes = std::vector<unsigned char>;
  // The card's whole answer to one command; empty for no answer.
  using Card = std::function<Bytes(const Bytes&)>;

  explicit Token5815UnderTest(Card card = {}, TokenSlot* slot = nullptr, const std::string& name = "token5815-test")
      : BareToken5815(slot, name), card_(std::move(card)) {}

  void QueueAnswer(const Bytes& answer) { script_.push_back(answer); }
  void SetAtr(const Bytes& atr) { atr_ = atr; }
  void SetKeyPositions(uint8_t count) {
    SetKeyPositionSource([count](CK_ULONG) { return count; });
  }
  // Commands sent since the last call, the answer-to-reset request excluded.
  std::vector<Bytes> TakeSent() { return std::exchange(sent_, {}); }

  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long) override {
    const Bytes apdu(command, command + commandLen);
    Bytes reply;
    if (apdu == Bytes{'W', 'R', 'S', 'T', 0x00}) {
      reply = atr_;
    } else {
      sent_.push_back(apdu);
      if (card_) {
        reply = card_(apdu);
      } else if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
    }
    if (reply.empty() || reply.size() > *answerLen) return CKR_DEVICE_ERROR;
    std::memcpy(answer, reply.data(), reply.size());
    *answerLen = reply.size();
    return CKR_OK;
  }

 private:
  Card card_;
  std::deque<Bytes> script_;
  std::vector<Bytes> sent_;
  Bytes atr_;
};

// The same driver with the family's real engine probes, for cards that may have engines.
class EngineToken5815 : public Token5815UnderTest {
 public:
  using Token5815UnderTest::Token5815UnderTest;
  CK_RV ProbeSsf33() override { return ProbeCardEngine(0x40); }
  CK_RV ProbeScb2() override { return ProbeCardEngine(0x42); }
};

}  // namespace talmor::test
