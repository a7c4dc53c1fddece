/*
 * Keeps slot entries, their counters and their encrypted PINs directly in the caller's block, with
 * no copy held and no lock taken here. Find turns a slot id into the index that the other methods
 * take. Indexes are checked against the table's capacity, not the current count, so a newly
 * written entry is found only once SetCount covers it. An entry's slot id must be written before
 * StorePin, because it takes part in the encryption.
 */
#include "slots/SharedSlotTable.h"

#include <cstring>

#include "crypto/AesCtr.h"
#include "crypto/RandomBytes.h"
#include "crypto/SecureWipe.h"
#include "platform/ByteUtils.h"

namespace {

bool AllZero(const uint8_t* bytes, size_t length) {
  uint8_t acc = 0;
  for (size_t i = 0; i < length; ++i) acc |= bytes[i];
  return acc == 0;
}

std::string FieldText(const uint8_t* field, size_t size) {
  const void* end = std::memchr(field, '\0', size);
  // A field without a NUL is cut to one byte below its size: a full 33-byte name yields 32
  // characters, which Fits still accepts.
  const size_t length = end == nullptr ? size - 1 : static_cast<const uint8_t*>(end) - field;
  return std::string(reinterpret_cast<const char*>(field), length);
}

}  // namespace

bool SharedSlotTable::Fits(const std::string& slotName, const std::string& devicePath) {
  return slotName.size() < kNameField && devicePath.size() < kPathField;
}

uint32_t SharedSlotTable::Count() const {
  const uint32_t count = GetLEUInt32(data_);
  return count > kMaxEntries ? kMaxEntries : count;
}

void SharedSlotTable::SetCount(uint32_t count) { PutLEUInt32(data_, count > kMaxEntries ? kMaxEntries : count); }

int SharedSlotTable::Find(uint32_t slotId) const {
  const uint32_t count = Count();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = GetLEUInt32(EntryAt(i));
    // A zero id ends the walk even below the count, so entries behind it are not found and a
    // search for slot 0 gives -1.
    if (id == 0) return -1;
    if (id == slotId) return static_cast<int>(i);
  }
  return -1;
}

SharedSlotTable::Entry SharedSlotTable::Read(uint32_t index) const {
  Entry entry;
  if (index >= kMaxEntries) return entry;
  const uint8_t* e = EntryAt(index);
  entry.slotId = GetLEUInt32(e);
  entry.present = e[kPresentOffset] != 0;
  entry.slotName = FieldText(e + kNameOffset, kNameField);
  entry.devicePath = FieldText(e + kPathOffset, kPathField);
  entry.deviceCode = GetLEUInt32(e + kDeviceCodeOffset);
  entry.attachments = GetLEUInt32(e + kAttachmentsOffset);
  std::memcpy(entry.serial.data(), e + kSerialOffset, kSerialSize);
  return entry;
}

bool SharedSlotTable::WriteNew(uint32_t index, const Entry& entry) {
  if (index >= kMaxEntries || !Fits(entry.slotName, entry.devicePath)) return false;
  std::memset(EntryAt(index), 0, kEntrySize);
  // The nonce lies outside the entry, so the memset above does not reach it.
  std::memset(data_ + kPinNonceOffset + kPinNonceSize * index, 0, kPinNonceSize);
  return WriteDevice(index, entry);
}

// Both counters stay as they are, and entry.attachments is ignored. The slot id must not change
// while a PIN is remembered, or that PIN no longer decrypts.
bool SharedSlotTable::WriteDevice(uint32_t index, const Entry& entry) {
  if (index >= kMaxEntries || !Fits(entry.slotName, entry.devicePath)) return false;
  uint8_t* e = EntryAt(index);
  PutLEUInt32(e, entry.slotId);
  e[kPresentOffset] = entry.present ? 1 : 0;
  // Clearing the whole field first supplies the NUL and removes the tail of a longer old name.
  std::memset(e + kNameOffset, 0, kNameField);
  std::memcpy(e + kNameOffset, entry.slotName.data(), entry.slotName.size());
  std::memset(e + kPathOffset, 0, kPathField);
  std::memcpy(e + kPathOffset, entry.devicePath.data(), entry.devicePath.size());
  std::memcpy(e + kSerialOffset, entry.serial.data(), kSerialSize);
  PutLEUInt32(e + kDeviceCodeOffset, entry.deviceCode);
  return true;
}

bool SharedSlotTable::MarkAbsent(uint32_t index) {
  if (index >= kMaxEntries) return false;
  uint8_t* e = EntryAt(index);
  // Only the change from present to absent returns true. The name, device code, PIN and counters
  // are kept.
  if (e[kPresentOffset] == 0) return false;
  e[kPresentOffset] = 0;
  std::memset(e + kPathOffset, 0, kPathField);
  std::memset(e + kSerialOffset, 0, kSerialSize);
  return true;
}

uint32_t SharedSlotTable::CountAttachment(uint32_t index) {
  if (index >= kMaxEntries) return 0;
  const uint32_t count = GetLEUInt32(EntryAt(index) + kAttachmentsOffset) + 1;
  PutLEUInt32(EntryAt(index) + kAttachmentsOffset, count);
  return count;
}

// PINs stored under the previous key decrypt to wrong bytes after this, though their lengths still
// stand.
void SharedSlotTable::NewPinKey() { genrate_random_bytes(data_ + kPinKeyOffset, static_cast<int>(kPinKeySize)); }

// CTR mode is its own inverse, so StorePin and LoadPin share this. Counter bytes 0 to 7 hold the
// nonce, 8 to 11 the slot id (0x01020304 gives 01 02 03 04), and 12 to 15 start at zero.
void SharedSlotTable::CryptPin(uint32_t index, const uint8_t* in, uint8_t* out) const {
  uint8_t counter[16] = {};
  std::memcpy(counter, data_ + kPinNonceOffset + kPinNonceSize * index, kPinNonceSize);
  const uint32_t slotId = GetLEUInt32(EntryAt(index));
  counter[8] = static_cast<uint8_t>(slotId >> 24);
  counter[9] = static_cast<uint8_t>(slotId >> 16);
  counter[10] = static_cast<uint8_t>(slotId >> 8);
  counter[11] = static_cast<uint8_t>(slotId);
  Aes256CtrCrypt(data_ + kPinKeyOffset, counter, in, out, kPinField);
}

bool SharedSlotTable::StorePin(uint32_t index, const uint8_t* pin, size_t length) {
  if (index >= kMaxEntries) return false;
  if (pin == nullptr || length == 0 || length > kPinField) {
    ClearPin(index);
    return false;
  }
  if (AllZero(data_ + kPinKeyOffset, kPinKeySize)) NewPinKey();
  // A fresh nonce for every PIN: the same key stream never covers two PINs.
  genrate_random_bytes(data_ + kPinNonceOffset + kPinNonceSize * index, static_cast<int>(kPinNonceSize));
  uint8_t plain[kPinField] = {};
  std::memcpy(plain, pin, length);
  uint8_t* e = EntryAt(index);
  // The nonce must already be in place, as CryptPin reads it from the table. The whole zero-padded
  // field is encrypted, so the PIN's length shows only in its own byte.
  CryptPin(index, plain, e + kPinOffset);
  e[kPinLengthOffset] = static_cast<uint8_t>(length);
  SecureWipe(plain, sizeof plain);
  return true;
}

// The out buffer needs room for all 31 bytes even for a PIN of 4, since the padding is decrypted
// too.
size_t SharedSlotTable::LoadPin(uint32_t index, uint8_t* out) const {
  if (index >= kMaxEntries || out == nullptr) return 0;
  const uint8_t* e = EntryAt(index);
  const size_t length = e[kPinLengthOffset];
  if (length == 0 || length > kPinField) return 0;
  CryptPin(index, e + kPinOffset, out);
  return length;
}

void SharedSlotTable::ClearPin(uint32_t index) {
  if (index >= kMaxEntries) return;
  uint8_t* e = EntryAt(index);
  // A zero length is what makes LoadPin report no PIN.
  e[kPinLengthOffset] = 0;
  SecureWipe(e + kPinOffset, kPinField);
  SecureWipe(data_ + kPinNonceOffset + kPinNonceSize * index, kPinNonceSize);
}

uint32_t SharedSlotTable::LoginEvents(uint32_t index) const {
  return index < kMaxEntries ? GetLEUInt32(EntryAt(index) + kLoginEventsOffset) : 0;
}

uint32_t SharedSlotTable::CountLoginEvent(uint32_t index) {
  if (index >= kMaxEntries) return 0;
  const uint32_t count = LoginEvents(index) + 1;
  PutLEUInt32(EntryAt(index) + kLoginEventsOffset, count);
  return count;
}
