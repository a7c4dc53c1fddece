#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace xcask {

// What a lookup of a key that a section does not hold returns. A value equal to it
// counts as missing as well.
inline constexpr const char* kMissingKey = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

bool IsMissing(const std::string& value);

// One "[name]" section of an INI text: its keys in byte order, each at most once.
class IniSection {
 public:
  explicit IniSection(const std::string& name);
  ~IniSection();

  const std::string& GetName() const { return name_; }

  // Inserts the pair; false (and the first value stays) when the key is already there.
  bool AddKeyValue(const std::string& key, const std::string& value);
  // The same with the key written in decimal.
  bool AddKeyValue(int number, const std::string& value);
  // The value, or kMissingKey.
  std::string GetString(const std::string& key) const;
  std::string GetString(int number) const;
  // Replaces or inserts the pair.
  bool SetString(const std::string& key, const std::string& value);

  // Writes "key=value\r\n" for every key into buffer (which the caller sized with a
  // first call passing null) and returns the number of characters.
  std::size_t Output(char* buffer) const;

 private:
  std::string name_;
  std::map<std::string, std::string> keys_;
};

}  // namespace xcask
