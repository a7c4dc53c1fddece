/*
 * Builds a simulated USB tree in umockdev's test bed and plugs simulator devices into it. The
 * constructor lays down the chain of hubs; Plug then adds a device below the last one, connects
 * its device file to a UsbdevfsBridge and announces it. Location computes the same place as a
 * number that the sysfs names spell out as ports, so both have to follow the same hub chain. Plug,
 * Unplug and the destructor share the table of plugged devices under one lock.
 */
#include "UmockdevBus.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tokensim/HexCodec.h"

namespace talmor::test {
namespace {

// Location packs four bits for each port below the bus number: four hubs use bits 8 to 23 and the
// device bits 4 to 7. A sixth hub would leave no room for the device's own port.
constexpr int kHubs = 4;
constexpr uint8_t kHubClass = 9;

// Values of a descriptor, each taken as one byte, as hex text.
std::string HexBytes(std::initializer_list<int> bytes) {
  std::vector<uint8_t> raw;
  for (int b : bytes) raw.push_back(static_cast<uint8_t>(b));
  return tokensim::HexCodec::Encode(raw);
}

// Device, configuration, interface and endpoint descriptors as sysfs gives them.
std::string TokenDescriptors(uint16_t vendorId, uint16_t productId, uint8_t interfaceClass) {
  // Multi-byte values are little-endian, so vendor 0x3B5D becomes 5D 3B. The configuration's total
  // length 0x20 is 9 + 9 + 7 + 7 = 32 bytes and has to change with any descriptor added after it.
  return HexBytes({0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, vendorId & 0xFF, vendorId >> 8, productId & 0xFF,
                   productId >> 8, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
                   // one configuration, one interface with a bulk-in and a bulk-out endpoint
                   0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
                   0x09, 0x04, 0x00, 0x00, 0x02, interfaceClass, 0x00, 0x00, 0x00,  //
                   0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,  //
                   0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00});
}

std::string HubDescriptors() {
  // Here the total length 0x19 is 9 + 9 + 7 = 25 bytes, as a hub has a single endpoint.
  return HexBytes({0x12, 0x01, 0x00, 0x02, kHubClass, 0x00, 0x01, 0x40, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 0x00,
                   0x00, 0x00, 0x01,  //
                   0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  //
                   0x09, 0x04, 0x00, 0x00, 0x01, kHubClass, 0x00, 0x00, 0x00,  //
                   0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C});
}

// The port of the process's own hub at a depth (1 to 15).
uint8_t HubPort(int depth) { return static_cast<uint8_t>((static_cast<unsigned>(getpid()) >> (4 * depth)) % 15 + 1); }

std::string NodeName(int deviceNumber) {
  char node[32];
  std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", UmockdevBus::kBusNumber, deviceNumber);
  return node;
}

}  // namespace

uint32_t UmockdevBus::Location(uint8_t index) {
  uint32_t location = static_cast<uint32_t>(kBusNumber) << 24;
  // With process id 0x1234 the hub ports are 11, 7, 4 and 2, so index 3 gives 0x7DB74230, and the
  // device's sysfs name is 125-11.7.4.2.3.
  for (int depth = 0; depth < kHubs; ++depth) location |= static_cast<uint32_t>(HubPort(depth)) << (20 - 4 * depth);
  return location | static_cast<uint32_t>(index & 0x0F) << (20 - 4 * kHubs);
}

UmockdevBus::UmockdevBus() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    throw std::runtime_error("umockdev's preload library is not loaded");
  }
  testbed_ = umockdev_testbed_new();
  std::string name = std::to_string(kBusNumber) + "-";
  hubPath_ = "/devices/usb" + std::to_string(kBusNumber);
  // Each hub's name extends its parent's, 125-11 and then 125-11.7, and its directory lies inside
  // the parent's. After the loop hubPath_ is the last hub. The hubs take device numbers 2 to 5, so
  // the first token gets 6.
  for (int depth = 0; depth < kHubs; ++depth) {
    name += (depth == 0 ? "" : ".") + std::to_string(HubPort(depth));
    hubPath_ += "/" + name;
    AddDevice(hubPath_, nextDeviceNumber_++, "", HubDescriptors());
  }
}

UmockdevBus::~UmockdevBus() {
  std::lock_guard<std::mutex> hold(lock_);
  // The handlers belong to the bridges, so they are detached before clear() destroys those.
  // Unplugged devices are included, since Unplug leaves their handler attached.
  for (auto& [index, plugged] : plugged_) {
    umockdev_testbed_detach_ioctl(testbed_, plugged.node.c_str(), nullptr);
  }
  plugged_.clear();
  g_object_unref(testbed_);
}

std::string UmockdevBus::AddDevice(const std::string& path, int deviceNumber, const std::string& node,
                                   const std::string& descriptors) {
  // This is umockdev's device description: P is the sysfs path, N the device node, E a udev
  // property, A a sysfs attribute and H a binary attribute in hex. Hubs pass no node and so get no
  // device file.
  std::string text = "P: " + path + "\n";
  if (!node.empty()) text += "N: " + node + "\nE: DEVNAME=/dev/" + node + "\n";
  const std::string number = std::to_string(deviceNumber);
  text += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
  text += "A: busnum=" + std::to_string(kBusNumber) + "\nA: devnum=" + number + "\n";
  text += "A: speed=480\nA: bConfigurationValue=1\nA: dev=189:" + number + "\n";
  text += "H: descriptors=" + descriptors + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
    // The message is copied before the error that owns it is freed.
    const std::string reason = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("umockdev refused the device " + path + ": " + reason);
  }
  return "/sys" + path;
}

std::shared_ptr<tokensim::usb::BulkOnlyDevice> UmockdevBus::Plug(std::unique_ptr<tokensim::usb::UsbDeviceCore> core,
                                                                  uint8_t index, uint16_t productId,
                                                                  uint16_t vendorId, uint8_t interfaceClass) {
  std::lock_guard<std::mutex> hold(lock_);
  // The index is a port number and must fit four bits; zero would mean no port in the location. An
  // unplugged device keeps its entry, so its index is refused too.
  if (index == 0 || index > 15 || plugged_.count(index) != 0) throw std::runtime_error("no free port there");
  const tokensim::usb::DeviceInfo info{vendorId, productId, Location(index), interfaceClass};
  Plugged plugged;
  plugged.device = std::make_shared<tokensim::usb::BulkOnlyDevice>(info, std::move(core));
  plugged.device->Attach();
  const int deviceNumber = nextDeviceNumber_++;
  const std::string node = NodeName(deviceNumber);
  const std::string name = hubPath_.substr(hubPath_.rfind('/') + 1) + "." + std::to_string(index);
  plugged.sysPath = AddDevice(hubPath_ + "/" + name, deviceNumber, node,
                              TokenDescriptors(vendorId, productId, interfaceClass));
  plugged.node = "/dev/" + node;
  plugged.bridge = std::make_unique<UsbdevfsBridge>(plugged.device);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, plugged.node.c_str(), plugged.bridge->Handler(), &error)) {
    const std::string reason = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("umockdev did not take the device file " + plugged.node + ": " + reason);
  }
  // Announced last, because a watcher may open the device as soon as it hears of it; descriptors,
  // node and handler must be in place by then.
  umockdev_testbed_uevent(testbed_, plugged.sysPath.c_str(), "add");
  // Copied before the move below empties plugged.
  auto device = plugged.device;
  plugged_[index] = std::move(plugged);
  return device;
}

void UmockdevBus::Unplug(uint8_t index) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = plugged_.find(index);
  // An unknown index or a second call does nothing; the empty sysPath marks a device already
  // pulled out.
  if (found == plugged_.end() || found->second.sysPath.empty()) return;
  Plugged& plugged = found->second;
  plugged.bridge->Leave();
  // Sent while the sysfs entry still exists, since the event refers to the device by that path.
  umockdev_testbed_uevent(testbed_, plugged.sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, plugged.sysPath.c_str());
  // The bridge stays: files opened before still ask it, and learn the device has gone.
  plugged.sysPath.clear();
}

}  // namespace talmor::test
