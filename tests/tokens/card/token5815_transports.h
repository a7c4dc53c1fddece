#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/UsbWatcher.h"
#include "support/InProcessUsbBus.h"
#include "token5815auto_reader.h"
#include "tokens/card/CToken5815Auto.h"
#include "tokensim/usb/Card5815Core.h"
#include "tokensim/usb/HidReportCore.h"

namespace talmor::test {

// The ways the first family's suites reach their simulated card: the suite's own
// in-process transport, CToken5815Auto over the simulated USB bus (the mass-storage
// tunnel, in this process), and, for the family's own command set, its HID device form on
// that bus. The suites run once for each.
enum class Transport { kInProcess, kUsb, kHid };

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kUsb:
      return "Usb";
    case Transport::kHid:
      return "Hid";
    case Transport::kInProcess:
      break;
  }
  return "InProcess";
}

inline auto BothTransports() { return ::testing::Values(Transport::kInProcess, Transport::kUsb); }
inline auto AllTransports() { return ::testing::Values(Transport::kInProcess, Transport::kUsb, Transport::kHid); }

// The HID class of the first interface of the family's HID token.
inline constexpr uint8_t kHidInterfaceClass = 3;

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
    } else if (transport == Transport::kHid) {
      bus_ = std::make_unique<InProcessUsbBus>();
      auto core = std::make_unique<tokensim::usb::HidReportCore>(std::make_unique<tokensim::usb::Card5815Core>(card));
      hid_ = core.get();
      device_ = bus_->Plug(std::move(core), InProcessUsbBus::OwnLocation(), InProcessUsbBus::kVendorId,
                           kUsbProductHidToken, kHidInterfaceClass);
      name_ = FormatUsbLocation(InProcessUsbBus::OwnLocation());
    } else {
      name_ = SimulatedReaderName();
      reader_ = std::make_unique<SimulatedReader>(card, name_);
    }
  }

  bool UsesUsb() const { return transport_ != Transport::kInProcess; }
  // The device name a slot would give the driver: the reader's name or the location id.
  const std::string& DeviceName() const { return name_; }
  std::unique_ptr<CToken5815Auto> MakeToken() const {
    return std::make_unique<CToken5815Auto>(nullptr, name_, true, UsesUsb());
  }

  // The commands the card received since the last call, in order (over PC/SC as the
  // reader was given them, with the zeros some lengths get).
  std::vector<Bytes> TakeSent() {
    if (!UsesUsb()) return reader_->TakeSent();
    if (hid_ != nullptr) return CommandsOf(hid_->TakeRequests());
    return CommandsOf(device_->TakeTransfers());
  }

  // The next request for the answer to reset fails on the transport.
  void FailAnswerToReset() {
    if (hid_ != nullptr) {
      tokensim::usb::HidReportCore::Quirks quirks;
      quirks.stallRequests = 1;
      hid_->SetQuirks(quirks);
    } else if (UsesUsb()) {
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

  // The commands of the HID reports (total, offset and piece length, then the piece).
  static std::vector<Bytes> CommandsOf(const std::vector<std::vector<uint8_t>>& reports) {
    std::vector<Bytes> commands;
    Bytes current;
    for (const auto& report : reports) {
      const size_t total = report[0] << 8 | report[1];
      const size_t piece = report[4] << 8 | report[5];
      current.insert(current.end(), report.begin() + 6, report.begin() + 6 + static_cast<long>(piece));
      if (current.size() < total) continue;
      if (current != Bytes{'W', 'R', 'S', 'T', 0x00}) commands.push_back(current);
      current.clear();
    }
    return commands;
  }

  Transport transport_;
  std::string name_;
  std::unique_ptr<SimulatedReader> reader_;
  std::unique_ptr<InProcessUsbBus> bus_;
  std::shared_ptr<tokensim::usb::BulkOnlyDevice> device_;
  tokensim::usb::HidReportCore* hid_ = nullptr;
};

}  // namespace talmor::test
