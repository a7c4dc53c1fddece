#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/DeviceCodes.h"
#include "core/VendorInterface.h"

// A frame the processes pass each other and never hand to an application: a slot's token
// (connected for the attachment in the extra value) lost its card or found another in its
// place. The process that runs the monitor has the reader looked at again.
inline constexpr uint32_t kSlotFrameStaleAttachment = 0x10001;

// One slot event as the monitor reports it and the processes pass it on.
//
// Serialised form (host order): u32 slot id, u32 event code, u32 extra value, u32 device
// code, the device path and a NUL, the slot name and a NUL.
struct SlotEventRecord {
  static constexpr size_t kFixedSize = 16;

  uint32_t slotId = 0;
  uint32_t eventCode = 0;
  uint32_t extra = 0;
  uint32_t deviceCode = kDeviceNone;
  std::string devicePath;
  std::string slotName;

  // L, the length of the serialised record.
  size_t SerializedLength() const { return kFixedSize + devicePath.size() + 1 + slotName.size() + 1; }
  // Writes the record into out; returns L, or 0 when it does not fit in capacity. With
  // no buffer it returns L alone.
  size_t Serialize(uint8_t* out, size_t capacity) const;
  // Reads a record that takes exactly length bytes; false (record untouched) when the
  // bytes do not hold one: too short, a string without its NUL, or bytes left over.
  bool Parse(const uint8_t* in, size_t length);
};
