#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/UsbWatcher.h"
#include "support/InProcessUsbBus.h"
#include "token5815auto_reader.h"
#include "tokens/CToken5815Auto.h"

namespace talmor::test {

// The two ways the first family's suites reach their simulated card: the suite's own
// in-process transport, and CToken5815Auto over the simulated USB bus (the mass-storage
// tunnel, in this process). The suites run once for each.
enum class Transport { kInProcess, kUsb };

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kUsb ? "Usb" : "InProcess";
}

inline auto BothTransports() { return ::testing::Values(Transport::kInProcess, Transport::kUsb); }

// A simulated card behind an in-process PC/SC reader or on the simulated USB bus, with
// what both must offer the suites: a driver for it, the commands the card received, and
// an answer to reset that cannot be had.
class CardTransport {
 public:
  using Bytes = std::vector<uint8_t>;

  CardTransport(Transport transport, tokensim::Card5815& card) : transport_(transport) {
    if (transport == Transport::kUsb) {
      bus_ = std::make_unique<InProcessUsbBus>();
      device_ = bus_->PlugCard(card, InProcessUsbBus::OwnLocation());
      name_ = FormatUsbLocation(InProcessUsbBus::OwnLocation());
    } else {
      name_ = SimulatedReaderName();
      reader_ = std::make_unique<SimulatedReader>(card, name_);
    }
  }

  bool UsesUsb() const { return transport_ == Transport::kUsb; }
  // The device name a slot would give the driver: the reader's name or the location id.
  const std::string& DeviceName() const { return name_; }
  std::unique_ptr<CToken5815Auto> MakeToken() const {
    return std::make_unique<CToken5815Auto>(nullptr, name_, true, UsesUsb());
  }

  // The commands the card received since the last call, in order (over PC/SC as the
  // reader was given them, with the zeros some lengths get).
  std::vector<Bytes> TakeSent() {
    if (!UsesUsb()) return reader_->TakeSent();
    return CommandsOf(device_->TakeTransfers());
  }

  // The next request for the answer to reset fails on the transport.
  void FailAnswerToReset() {
    if (UsesUsb()) {
      device_->AddFault({tokensim::usb::UsbFault::Kind::kTimeout, 0});
    } else {
      // The exchange is tried once more on a fresh connection.
      reader_->Fail(SimulatedReader::kStatus, SCARD_E_COMM_DATA_LOST, 2);
    }
  }

 private:
  // The data-out phases of the tunnel's exchanges; the answer-to-reset request, which the
  // reader answers itself over PC/SC, left out.
  static std::vector<Bytes> CommandsOf(const std::vector<tokensim::usb::UsbTransfer>& transfers) {
    std::vector<Bytes> commands;
    Bytes current;
    size_t expected = 0;
    bool collecting = false;
    for (const auto& t : transfers) {
      if (t.in || t.status != tokensim::usb::Status::kOk) continue;
      if (!collecting && t.bytes.size() == 31 && t.bytes[12] == 0x00) {
        expected = t.bytes[8] | t.bytes[9] << 8 | t.bytes[10] << 16 | static_cast<size_t>(t.bytes[11]) << 24;
        current.clear();
        collecting = expected > 0;
        continue;
      }
      if (!collecting) continue;
      current.insert(current.end(), t.bytes.begin(), t.bytes.end());
      if (current.size() < expected) continue;
      collecting = false;
      if (current != Bytes{'W', 'R', 'S', 'T', 0x00}) commands.push_back(current);
    }
    return commands;
  }

  Transport transport_;
  std::string name_;
  std::unique_ptr<SimulatedReader> reader_;
  std::unique_ptr<InProcessUsbBus> bus_;
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> device_;
};

}  // namespace talmor::test
