#include "tokensim/usb/DeviceKinds.h"

#include <cstdio>

#include "platform/Settings.h"
#include "tokensim/HexCodec.h"
#include "tokensim/SimSettings.h"
#include "tokensim/usb/Card5815Core.h"

namespace tokensim::usb {
namespace {

constexpr uint16_t kProductCard5815 = 0x0703;

std::string ProductText(uint16_t productId) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", productId);
  return text;
}

}  // namespace

DeviceKinds::DeviceKinds(std::string defaultSettings, ApduLog* log)
    : defaultSettings_(std::move(defaultSettings)), log_(log) {
  Register(kProductCard5815, [this](const PlugRequest& request, const std::string& settingsPath,
                                    std::string* error) -> std::unique_ptr<UsbDeviceCore> {
    const auto keys = SimSettings::Load(settingsPath, *error);
    if (!keys) return nullptr;
    CardOptions options;
    if (!request.serial.empty()) {
      const auto serial = HexCodec::Decode(request.serial);
      if (!serial || serial->size() != options.serial.size()) {
        *error = "the serial number is 8 bytes of hexadecimal";
        return nullptr;
      }
      std::copy(serial->begin(), serial->end(), options.serial.begin());
    }
    auto card = std::make_unique<Card5815>(*keys, options);
    card->SetLog(log_);
    return std::make_unique<Card5815Core>(std::move(card));
  });
}

void DeviceKinds::Register(uint16_t productId, Maker maker) { makers_[productId] = std::move(maker); }

std::shared_ptr<BulkOnlyDevice> DeviceKinds::Make(const PlugRequest& request, std::string* error) const {
  const auto maker = makers_.find(request.productId);
  if (maker == makers_.end()) {
    *error = "no device kind with product id " + ProductText(request.productId);
    return nullptr;
  }
  const std::string path = request.settingsPath.empty() ? defaultSettings_ : request.settingsPath;
  Settings settings;
  unsigned long vendor = 0;
  if (!settings.Load(path)) {
    *error = "cannot read settings file " + path;
    return nullptr;
  }
  if (!settings.RequireUnsigned("usb", "vendor_id", &vendor) || vendor > 0xFFFF) {
    *error = "setting [usb] vendor_id missing or not a vendor id in " + path;
    return nullptr;
  }
  std::unique_ptr<UsbDeviceCore> core = maker->second(request, path, error);
  if (!core) return nullptr;
  const DeviceInfo info{static_cast<uint16_t>(vendor), request.productId, request.locationId,
                        request.interfaceClass};
  if (log_ != nullptr) log_->Note("device " + ProductText(request.productId) + " made for the bus");
  return std::make_shared<BulkOnlyDevice>(info, std::move(core));
}

}  // namespace tokensim::usb
