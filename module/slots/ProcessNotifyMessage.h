#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slots/SlotEventRecord.h"

// The data of one notification frame: u32 event code, u32 L, then the serialised
// SlotEventRecord of L bytes. At most 2048 bytes in all.
struct ProcessNotifyMessage {
  static constexpr size_t kHeadSize = 8;
  static constexpr size_t kMaxSize = 2048;

  // The message bytes; empty when the record makes it longer than 2048 bytes.
  static std::vector<uint8_t> Build(const SlotEventRecord& record);
  // The record of a received message; false when the message is malformed: L and the
  // frame's length disagree, or the record does not take exactly L bytes.
  static bool Parse(const uint8_t* data, size_t length, SlotEventRecord* record);
};
