#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "support/OpenSslOracle.h"
#include "tokensim/usb/UsbDeviceCore.h"

namespace talmor::test {

// A token on a simulated USB bus that answers from a script: the answers queued, else
// 90 00. It keeps every command it received and counts its power-ons.
class ScriptedUsbCore : public tokensim::usb::UsbDeviceCore {
 public:
  using Bytes = std::vector<uint8_t>;

  std::vector<uint8_t> Command(const std::vector<uint8_t>& command) override {
    commands.push_back(command);
    if (answers.empty()) return {0x90, 0x00};
    Bytes answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void PowerOn() override { ++powerOns; }
  void PowerOff() override {}

  int powerOns = 0;
  std::vector<Bytes> commands;
  std::deque<Bytes> answers;
};

// The command wrapper the tokens expect on their bulk-only transport: "USBC", tag
// 11223344, the length, the direction, LUN 0, a 10-byte vendor command block in 16 bytes.
inline std::vector<uint8_t> BulkOnlyWrapper(uint32_t length, bool dataIn) {
  std::vector<uint8_t> w = oracle::Hex("5553424344332211");
  for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(length >> (8 * i)));
  w.push_back(dataIn ? 0x80 : 0x00);
  w.push_back(0x00);
  w.push_back(0x0A);
  const std::vector<uint8_t> block = oracle::Hex("FF584341534B00000055000000000000");
  w.insert(w.end(), block.begin(), block.end());
  return w;
}

}  // namespace talmor::test
