/*
 * Turns a message into bytes and back, and overwrites field contents when a message is destroyed
 * or replaced. EncodeTo writes the type and then each field behind its length; Decode walks the
 * same layout and accepts a message only if the fields end exactly where the data does. The
 * framing around a message is left to the caller.
 */
#include "protocol/DialogMessage.h"

#include <string.h>

#include <cstdlib>
#include <utility>

namespace {

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
void PutU32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool KnownType(unsigned char type) {
  switch (type) {
    case DialogMessage::kOpen: case DialogMessage::kAlert: case DialogMessage::kClose:
    case DialogMessage::kResume: case DialogMessage::kShown: case DialogMessage::kPin:
    case DialogMessage::kPins: case DialogMessage::kNewPin: case DialogMessage::kResult:
    case DialogMessage::kClosed:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void WipeString(std::string& text) {
  // The overwrite must come before clear(), which only resets the length and leaves the characters
  // in place.
  WipeBytes(text.data(), text.size());
  text.clear();
}

DialogMessage::DialogMessage(Type type, std::vector<std::string> fields) : type_(type), fields_(std::move(fields)) {}

DialogMessage::~DialogMessage() { Wipe(); }

DialogMessage::DialogMessage(DialogMessage&& other) noexcept
    : type_(other.type_), fields_(std::move(other.fields_)) {
  other.fields_.clear();
}

DialogMessage& DialogMessage::operator=(DialogMessage&& other) noexcept {
  if (this != &other) {
    // The old fields are wiped here because the vector's move assignment would free them as they
    // are.
    Wipe();
    type_ = other.type_;
    fields_ = std::move(other.fields_);
    other.fields_.clear();
  }
  return *this;
}

void DialogMessage::Wipe() {
  for (auto& f : fields_) WipeString(f);
  fields_.clear();
}

const std::string& DialogMessage::field(std::size_t index) const {
  // A static empty string, so that the returned reference stays valid after the call.
  static const std::string kNone;
  return index < fields_.size() ? fields_[index] : kNone;
}

long long DialogMessage::number(std::size_t index, long long fallback) const {
  const std::string& text = field(index);
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be consumed: "15" gives 15, while "15x" stops at the x and gives the
  // fallback.
  return *end == '\0' ? value : fallback;
}

void DialogMessage::EncodeTo(std::vector<unsigned char>& out) const {
  out.push_back(type_);
  for (const auto& f : fields_) {
    PutU32(out, static_cast<uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
}

bool DialogMessage::Decode(const unsigned char* data, std::size_t size, DialogMessage& out) {
  if (size == 0 || size > kMaxSize || !KnownType(data[0])) return false;
  DialogMessage message(static_cast<Type>(data[0]));
  std::size_t at = 1;
  while (at < size) {
    if (size - at < 4) return false;
    const uint32_t length = GetU32(data + at);
    at += 4;
    // Compared with what remains, not by adding to at, so a huge length cannot overflow. In a
    // 7-byte message with the field "15", at is 5 after the length and exactly 2 bytes remain.
    if (length > size - at) return false;
    message.fields_.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  // Reached only when every field was read, so a malformed message leaves out untouched.
  out = std::move(message);
  return true;
}
