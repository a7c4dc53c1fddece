/*
 * Hands commands to the card and answers the reset request from the card's stored state, without
 * resetting it.
 */
#include "tokensim/usb/Card5815Core.h"

namespace tokensim::usb {
namespace {

const std::vector<uint8_t> kAtrRequest = {'W', 'R', 'S', 'T', 0x00};

}  // namespace

std::vector<uint8_t> Card5815Core::Command(const std::vector<uint8_t>& command) {
  if (command != kAtrRequest) return card_.Transmit(command);
  // An absent or unpowered card gives no bytes at all here, not even a status word.
  if (!card_.IsPresent() || !card_.IsPowered()) return {};
  std::vector<uint8_t> answer = card_.Atr();
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

void Card5815Core::PowerOn() {
  if (!card_.IsPresent()) card_.Insert();
  card_.PowerOn();
}

void Card5815Core::PowerOff() { card_.PowerOff(); }

}  // namespace tokensim::usb
