#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>

// The slot table that every process of the module shares: the data of the "_slotmgr"
// block, read and written only under that block's lock. Host byte order.
//
//   0      u32 n, number of entries (at most 11)
//   4+360i entry i:
//            0 u32 slot id (0 ends the look-ups)     4 u8 device present
//           10 u8 PIN length                         11 31-byte remembered PIN, protected
//           42 u32 login events: PIN changes and failed logins posted for the slot
//           46 u32 attachments: devices attached to the slot since the entry was made
//           52 33-byte slot name, NUL-terminated     85 262-byte device path, NUL-terminated
//          347 8-byte serial number of the attached card (zeros: none read)
//          356 u32 device code                       (other bytes reserved, zero)
//   3968   32-byte key of the remembered PINs, drawn when the table is first filled
//   4000+8i 8-byte nonce of entry i's remembered PIN
//
// The remembered PIN is AES-256-CTR encrypted (counter block: the entry's nonce, the slot
// id big-endian, a 32-bit block counter), so the PIN never shows in the segment in clear
// while every process of the same user can still read it back.
class SharedSlotTable {
 public:
  static constexpr size_t kSize = 4096;
  static constexpr size_t kEntriesOffset = 4;
  static constexpr size_t kEntrySize = 360;
  static constexpr uint32_t kMaxEntries = 11;
  static constexpr size_t kPresentOffset = 4;
  static constexpr size_t kPinLengthOffset = 10;
  static constexpr size_t kPinOffset = 11;
  static constexpr size_t kPinField = 31;
  static constexpr size_t kLoginEventsOffset = 42;
  static constexpr size_t kAttachmentsOffset = 46;
  static constexpr size_t kNameOffset = 52;
  static constexpr size_t kNameField = 33;
  static constexpr size_t kPathOffset = 85;
  // Longer than any reader name pcsc-lite gives (it keeps 128 bytes).
  static constexpr size_t kPathField = 262;
  static constexpr size_t kSerialOffset = 347;
  static constexpr size_t kSerialSize = 8;
  static constexpr size_t kDeviceCodeOffset = 356;
  static constexpr size_t kPinKeyOffset = 3968;
  static constexpr size_t kPinKeySize = 32;
  static constexpr size_t kPinNonceOffset = 4000;
  static constexpr size_t kPinNonceSize = 8;

  struct Entry {
    uint32_t slotId = 0;
    bool present = false;
    std::string slotName;
    std::string devicePath;
    uint32_t deviceCode = 0;
    // Which attachment of a device to the slot this is: a card put back into its reader,
    // or another in its place, is a new attachment though every other field is the same.
    uint32_t attachments = 0;
    // The serial number of the card attached, as its driver read it when it was opened;
    // zeros where none was read. Another card in its place is a device change that the
    // service may not have seen.
    std::array<uint8_t, kSerialSize> serial{};
  };

  explicit SharedSlotTable(uint8_t* data) : data_(data) {}

  // True when a name and path fit their fields with the NUL.
  static bool Fits(const std::string& slotName, const std::string& devicePath);

  // n, never more than the table holds (a damaged count is read as 11).
  uint32_t Count() const;
  void SetCount(uint32_t count);
  // Index of the entry of the slot, or -1; the walk stops at an entry with slot id 0.
  int Find(uint32_t slotId) const;
  Entry Read(uint32_t index) const;
  // Zeroes the entry (PIN fields included) and writes its device fields. False when the
  // index is out of the table or the texts do not fit.
  bool WriteNew(uint32_t index, const Entry& entry);
  // Writes the device fields and leaves the remembered PIN. False as WriteNew.
  bool WriteDevice(uint32_t index, const Entry& entry);
  // Marks the entry absent and zeroes its device path; false when it was absent already.
  bool MarkAbsent(uint32_t index);
  // Counts one more device attached to the slot and gives the new count.
  uint32_t CountAttachment(uint32_t index);

  // Draws a new key for the remembered PINs.
  void NewPinKey();
  // Stores a PIN of 1..31 bytes in protected form; any other length clears the field.
  bool StorePin(uint32_t index, const uint8_t* pin, size_t length);
  // The remembered PIN into out (31 bytes); its length, 0 when none.
  size_t LoadPin(uint32_t index, uint8_t* out) const;
  void ClearPin(uint32_t index);

  // How many events of the slot's login state (a PIN changed or locked, a login failed)
  // its processes have posted since the entry was made: another process believes such an
  // event only when this count has moved past what it has seen.
  uint32_t LoginEvents(uint32_t index) const;
  // Counts one more and gives the new count.
  uint32_t CountLoginEvent(uint32_t index);

 private:
  uint8_t* EntryAt(uint32_t index) const { return data_ + kEntriesOffset + kEntrySize * index; }
  void CryptPin(uint32_t index, const uint8_t* in, uint8_t* out) const;

  uint8_t* data_;
};
