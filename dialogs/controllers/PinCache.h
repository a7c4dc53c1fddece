#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The characters of one PIN field as the user entered them, each in its UTF-8 form. The
// PIN handed on is always built from here, never read back from the field. Emptying it
// wipes the bytes.
class PinCache {
 public:
  PinCache() = default;
  ~PinCache();
  PinCache(const PinCache&) = delete;
  PinCache& operator=(const PinCache&) = delete;

  // Appends each character of a UTF-8 text.
  void Append(const std::string& text);
  // Drops the last character; false when there is none.
  bool RemoveLast();
  void Clear();

  std::size_t Characters() const { return characters_.size(); }
  std::size_t Bytes() const;
  bool empty() const { return characters_.empty(); }
  // The PIN, one byte per byte of the characters' UTF-8 form.
  std::string Joined() const;
  bool operator==(const PinCache& other) const { return characters_ == other.characters_; }

 private:
  std::vector<std::string> characters_;
};
