/*
 * Stores one section's pairs in a sorted map and answers lookups with the value or a marker
 * string. Numbered keys are converted to decimal text and share the same map. Output measures or
 * writes the pairs without a terminating zero, which IniFile::Output adds after the last section.
 */
#include "ini/IniSection.h"

#include <cstring>

namespace xcask {

namespace {

// Copies piece to buffer + at when there is a buffer; returns the new offset.
std::size_t Put(char* buffer, std::size_t at, const std::string& piece) {
  if (buffer != nullptr) std::memcpy(buffer + at, piece.data(), piece.size());
  return at + piece.size();
}

}  // namespace

bool IsMissing(const std::string& value) { return value == kMissingKey; }

IniSection::IniSection(const std::string& name) : name_(name) {}

IniSection::~IniSection() = default;

bool IniSection::AddKeyValue(const std::string& key, const std::string& value) {
  // emplace leaves an existing entry alone and reports false, which makes IniFile's load stop at a
  // repeated key.
  return keys_.emplace(key, value).second;
}

bool IniSection::AddKeyValue(int number, const std::string& value) {
  return AddKeyValue(std::to_string(number), value);
}

std::string IniSection::GetString(const std::string& key) const {
  const auto found = keys_.find(key);
  return found == keys_.end() ? kMissingKey : found->second;
}

// Number 7 finds the key "7" but not "07".
std::string IniSection::GetString(int number) const { return GetString(std::to_string(number)); }

bool IniSection::SetString(const std::string& key, const std::string& value) {
  keys_[key] = value;
  return true;
}

std::size_t IniSection::Output(char* buffer) const {
  std::size_t at = 0;
  for (const auto& [key, value] : keys_) at = Put(buffer, at, key + "=" + value + "\r\n");
  return at;
}

}  // namespace xcask
