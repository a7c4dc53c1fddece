#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One message between the dialog framework (in the application's process) and the dialog
// program that draws its windows. A message is a type and a list of byte-string fields;
// the fields may carry PINs, so a message wipes them when it goes.
//
// Framework to program: kOpen (kind, language id, slot id, text, token name, the longest PIN
// the caller's buffer takes: 0 or missing for the dialog's own limit), kAlert (flag, tries
// left), kClose, kResume (the caller is done with the PIN it was handed).
// Program to framework: kShown (the window is up), kPin (the verify dialog's PIN), kPins
// (the change dialog's old and new PIN), kNewPin (the set dialog's PIN), kResult (the
// user ended the dialog: 0 or 15), kClosed (the window closed on kClose).
class DialogMessage {
 public:
  enum Type : uint8_t {
    kOpen = 1,
    kAlert = 2,
    kClose = 3,
    kResume = 4,
    kShown = 0x41,
    kPin = 0x42,
    kPins = 0x43,
    kNewPin = 0x44,
    kResult = 0x45,
    kClosed = 0x46,
  };

  // The largest encoded message either side accepts.
  static constexpr std::size_t kMaxSize = 1 << 20;

  DialogMessage() = default;
  explicit DialogMessage(Type type, std::vector<std::string> fields = {});
  ~DialogMessage();
  DialogMessage(const DialogMessage&) = delete;
  DialogMessage& operator=(const DialogMessage&) = delete;
  DialogMessage(DialogMessage&& other) noexcept;
  DialogMessage& operator=(DialogMessage&& other) noexcept;

  Type type() const { return type_; }
  std::size_t fieldCount() const { return fields_.size(); }
  // The field at index, empty when there is none.
  const std::string& field(std::size_t index) const;
  // A decimal field as a number; fallback when it is missing or not a number.
  long long number(std::size_t index, long long fallback) const;

  // Appends the encoded form to out: type byte, then per field a 32-bit length (little
  // endian) and the bytes.
  void EncodeTo(std::vector<unsigned char>& out) const;
  // Reads an encoded message; false for a malformed one.
  static bool Decode(const unsigned char* data, std::size_t size, DialogMessage& out);

 private:
  void Wipe();

  Type type_ = kClose;
  std::vector<std::string> fields_;
};

// Overwrites bytes so that a PIN does not stay in freed memory.
void WipeBytes(void* data, std::size_t size);
void WipeString(std::string& text);
