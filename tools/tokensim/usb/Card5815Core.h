#pragma once

#include <memory>

#include "tokensim/Card5815.h"
#include "tokensim/usb/UsbDeviceCore.h"

namespace tokensim::usb {

// The first family's token on the USB mass-storage tunnel (product 0x0703): every command
// goes to the card, and the "WRST" request is answered by the token itself with its answer
// to reset followed by 90 00.
class Card5815Core : public UsbDeviceCore {
 public:
  // The card stays the caller's.
  explicit Card5815Core(Card5815& card) : card_(card) {}
  explicit Card5815Core(std::unique_ptr<Card5815> card) : owned_(std::move(card)), card_(*owned_) {}

  std::vector<uint8_t> Command(const std::vector<uint8_t>& command) override;
  void PowerOn() override;
  void PowerOff() override;

  Card5815& Card() { return card_; }

 private:
  std::unique_ptr<Card5815> owned_;
  Card5815& card_;
};

}  // namespace tokensim::usb
