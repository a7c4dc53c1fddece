/*
 * Packs a slot event record behind an eight-byte head for sending and unpacks it on receipt, both
 * ways refusing a message over the size limit.
 */
#include "slots/ProcessNotifyMessage.h"

#include "platform/ByteUtils.h"

std::vector<uint8_t> ProcessNotifyMessage::Build(const SlotEventRecord& record) {
  const size_t recordLength = record.SerializedLength();
  if (kHeadSize + recordLength > kMaxSize) return {};
  std::vector<uint8_t> message(kHeadSize + recordLength);
  PutLEUInt32(message.data(), record.eventCode);
  PutLEUInt32(message.data() + 4, static_cast<uint32_t>(recordLength));
  record.Serialize(message.data() + kHeadSize, recordLength);
  return message;
}

bool ProcessNotifyMessage::Parse(const uint8_t* data, size_t length, SlotEventRecord* record) {
  if (data == nullptr || record == nullptr || length < kHeadSize || length > kMaxSize) return false;
  const uint32_t recordLength = GetLEUInt32(data + 4);
  // The minimum-length check above keeps this subtraction from wrapping; a frame of 108 bytes must
  // carry 100 here.
  if (recordLength != length - kHeadSize) return false;
  return record->Parse(data + kHeadSize, recordLength);
}

