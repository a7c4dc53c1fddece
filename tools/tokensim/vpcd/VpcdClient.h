#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokensim/ApduLog.h"
#include "tokensim/Card5815.h"

namespace tokensim {

// Puts a card into a virtual reader of vsmartcard's vpcd driver: connects to the driver's
// TCP port and answers its messages. Every message is a 2-byte big-endian length and that
// many bytes; a 1-byte message is a control code (0 power off, 1 power on, 2 reset,
// 4 send the ATR), anything longer is a command to answer.
//
// The card sits in the reader while the connection stands: removing the card closes the
// connection, inserting it connects again.
class VpcdClient {
 public:
  struct Controls {
    std::atomic<bool> stop{false};
    std::atomic<bool> removeRequested{false};
    std::atomic<bool> insertRequested{false};
    // The next card put in is the other one (the spare), the one taken out its spare.
    std::atomic<bool> swapRequested{false};
  };

  VpcdClient(Card5815& card, std::string host, uint16_t port, ApduLog* log);
  ~VpcdClient();
  VpcdClient(const VpcdClient&) = delete;
  VpcdClient& operator=(const VpcdClient&) = delete;

  // From the first command with this INS (any command for nullopt) on, the card takes
  // the command and never answers, nor reads another: a reader wedged until the card is
  // removed (which releases the reader's wait; the card put back answers again).
  void WedgeAt(std::optional<uint8_t> ins) {
    wedgeArmed_ = true;
    wedgeIns_ = ins;
  }

  // A second card, kept out of the reader until a swap puts it in.
  void SetSpare(Card5815& spare) { spare_ = &spare; }

  // Serves until controls.stop is set. afterCommand runs after every answered command
  // (the program saves the card's state there). Returns 0, or 1 on a fatal error.
  template <typename AfterCommand>
  int Run(Controls& controls, AfterCommand afterCommand) {
    while (!controls.stop) {
      if (!Step(controls)) return 1;
      afterCommand();
    }
    Disconnect();
    return 0;
  }

 private:
  // One round: reconnect, take a removal or insertion, or serve one message. False on a
  // fatal error.
  bool Step(Controls& controls);
  // Waits a polling period, or until a signal comes.
  void Nap();
  bool Connect();
  void Disconnect();
  // Waits up to timeoutMs for the socket to become readable.
  bool Readable(int timeoutMs);
  bool ReadExact(uint8_t* out, size_t n);
  void AcknowledgeAtOnce();
  bool Send(const std::vector<uint8_t>& message);
  // Notes why the connection ends (for the log) and answers false.
  bool Broken(const char* reason);
  bool Serve();

  Card5815* card_;  // the card that is in the reader, or was last
  Card5815* spare_ = nullptr;
  std::string host_;
  uint16_t port_;
  ApduLog* log_;
  int fd_ = -1;
  std::string closeReason_;
  bool inserted_ = true;
  // When the card was last taken out: it goes back in only once the reader has had the
  // time to look at its empty slot, as a real reader reports every change of its slot
  // however quickly the card comes back (the driver notices a card that left only when
  // it next looks, and would otherwise take the card back for the one that left).
  std::chrono::steady_clock::time_point removedAt_{};
  // When the reader last asked the card for its answer to reset: it does at every look.
  std::chrono::steady_clock::time_point lastLook_{};
  // When the reader will have seen the slot empty since the removal.
  std::chrono::steady_clock::time_point EmptySlotSeenAt() const;
  bool wedgeArmed_ = false;
  std::optional<uint8_t> wedgeIns_;
  bool wedged_ = false;
};

}  // namespace tokensim
