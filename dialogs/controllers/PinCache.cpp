/*
 * Stores a PIN as one string per character, so that a backspace removes a whole character whatever
 * its byte count, while length limits use the byte sum. Strings are wiped before they are dropped.
 */
#include "controllers/PinCache.h"

#include "protocol/DialogMessage.h"

namespace {

// Bytes of the UTF-8 character that begins with lead.
std::size_t CharacterLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

PinCache::~PinCache() { Clear(); }

void PinCache::Append(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = CharacterLength(static_cast<unsigned char>(text[at]));
    // substr stops at the end of the text, so a cut-off last character is stored short and the
    // loop still ends.
    characters_.push_back(text.substr(at, length));
    at += length;
  }
}

bool PinCache::RemoveLast() {
  if (characters_.empty()) return false;
  WipeString(characters_.back());
  characters_.pop_back();
  return true;
}

void PinCache::Clear() {
  for (auto& c : characters_) WipeString(c);
  characters_.clear();
}

std::size_t PinCache::Bytes() const {
  std::size_t bytes = 0;
  for (const auto& c : characters_) bytes += c.size();
  return bytes;
}

std::string PinCache::Joined() const {
  std::string pin;
  // Reserving the full size avoids regrowth, which would leave partial PIN copies in freed memory.
  pin.reserve(Bytes());
  for (const auto& c : characters_) pin += c;
  return pin;
}
