#pragma once

// The bank token's driver with the device replaced by the input: each command the driver
// sends is answered with the next answer of the input, and each read of the button state
// (made by the prompt bridge's poller, on its own thread) with the first three bytes of
// the next one. When the answers run out the device fails, as an unplugged one does.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tokens/bank/CTokenh5kPlov.h"

namespace talmor::fuzz {

class BankTokenUnderFuzz : public CTokenh5kPlov {
 public:
  using Bytes = std::vector<unsigned char>;

  explicit BankTokenUnderFuzz(const std::string& name = "banktoken-fuzz") : CTokenh5kPlov(nullptr, name, true) {}

  void QueueAnswer(const Bytes& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
  }

  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long) override {
    // The driver never sends more than the token takes.
    if (command == nullptr || commandLen > kMaxCommand) __builtin_trap();
    const unsigned long room = *answerLen & 0xFFFF;
    *answerLen = 0;
    Bytes reply;
    if (!Next(&reply) || reply.size() > room) return CKR_DEVICE_ERROR;
    if (!reply.empty()) std::memcpy(answer, reply.data(), reply.size());
    *answerLen = reply.size();
    return CKR_OK;
  }

  CK_RV GetButtonState(unsigned char* out) override {
    Bytes reply;
    if (!Next(&reply)) return CKR_DEVICE_ERROR;
    reply.resize(3, 0x00);
    if (out != nullptr) std::memcpy(out, reply.data(), 3);
    return CKR_OK;
  }

 private:
  bool Next(Bytes* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_.empty()) return false;
    *reply = std::move(answers_.front());
    answers_.pop_front();
    return true;
  }

  std::mutex mutex_;
  std::deque<Bytes> answers_;
};

}  // namespace talmor::fuzz
