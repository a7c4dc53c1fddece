/*
 * Turns a plug request into a device ready for the bus. The constructor registers one maker per
 * built-in product id; Make looks the maker up, reads the vendor id from the settings file, lets
 * the maker build the core from the same file and puts the transport around it. A failure on the
 * way gives null, with the reason left in the error text.
 */
#include "tokensim/usb/DeviceKinds.h"

#include <cstdio>

#include "platform/Settings.h"
#include "tokensim/BankTokenSettings.h"
#include "tokensim/HexCodec.h"
#include "tokensim/SimSettings.h"
#include "tokensim/usb/BankTokenCore.h"
#include "tokensim/usb/Card5815Core.h"

namespace tokensim::usb {
namespace {

constexpr uint16_t kProductCard5815 = 0x0703;
constexpr uint16_t kProductBankToken = 0x0713;

std::string ProductText(uint16_t productId) {
  // Four hex digits and the closing zero fit with room to spare; 0x0713 gives "0713".
  char text[8];
  std::snprintf(text, sizeof text, "%04x", productId);
  return text;
}

// The 8-byte serial number of a plug request, when it gives one.
bool TakeSerial(const PlugRequest& request, std::array<uint8_t, 8>* serial, std::string* error) {
  // Without a serial number in the request, the default in the caller's options stays.
  if (request.serial.empty()) return true;
  const auto bytes = HexCodec::Decode(request.serial);
  if (!bytes || bytes->size() != serial->size()) {
    *error = "the serial number is 8 bytes of hexadecimal";
    return false;
  }
  std::copy(bytes->begin(), bytes->end(), serial->begin());
  return true;
}

}  // namespace

DeviceKinds::DeviceKinds(std::string defaultSettings, std::string deviceAuthKeyPath, ApduLog* log)
    : defaultSettings_(std::move(defaultSettings)), deviceAuthKeyPath_(std::move(deviceAuthKeyPath)), log_(log) {
  // The makers capture this and read log_ and the key path when they run, so they depend on this
  // object staying alive at its address.
  Register(kProductCard5815, [this](const PlugRequest& request, const std::string& settingsPath,
                                    std::string* error) -> std::unique_ptr<UsbDeviceCore> {
    const auto keys = SimSettings::Load(settingsPath, *error);
    if (!keys) return nullptr;
    CardOptions options;
    if (!TakeSerial(request, &options.serial, error)) return nullptr;
    auto card = std::make_unique<Card5815>(*keys, options);
    card->SetLog(log_);
    return std::make_unique<Card5815Core>(std::move(card));
  });
  Register(kProductBankToken, [this](const PlugRequest& request, const std::string& settingsPath,
                                     std::string* error) -> std::unique_ptr<UsbDeviceCore> {
    const auto keys = BankTokenSettings::Load(settingsPath, deviceAuthKeyPath_, *error);
    if (!keys) return nullptr;
    BankTokenOptions options;
    // The erase key comes from the settings and goes into the token's options, while the
    // device-authentication key goes to the core, which does the key exchange.
    options.eraseMacKey = keys->eraseMacKey;
    if (!TakeSerial(request, &options.serial, error)) return nullptr;
    auto core = std::make_unique<BankTokenCore>(std::make_unique<BankToken>(options), keys->deviceAuth);
    core->SetLog(log_);
    return core;
  });
}

// Registering a product id again replaces its maker, the built-in ones included.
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
  // The setting is read as unsigned long, so the range is checked before the cast to 16 bits
  // below; 0x10000 would otherwise become 0.
  if (!settings.RequireUnsigned("usb", "vendor_id", &vendor) || vendor > 0xFFFF) {
    *error = "setting [usb] vendor_id missing or not a vendor id in " + path;
    return nullptr;
  }
  std::unique_ptr<UsbDeviceCore> core = maker->second(request, path, error);
  // The maker has already written the reason to error.
  if (!core) return nullptr;
  const DeviceInfo info{static_cast<uint16_t>(vendor), request.productId, request.locationId,
                        request.interfaceClass};
  if (log_ != nullptr) log_->Note("device " + ProductText(request.productId) + " made for the bus");
  return std::make_shared<BulkOnlyDevice>(info, std::move(core));
}

}  // namespace tokensim::usb
