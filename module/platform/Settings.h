#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The settings file: every key, password and id that must not be built into the
// binaries (transport and creation keys, MAC keys, vendor id, default PINs ...).
// INI form: "[section]" lines, "key = value" lines, '#' or ';' comments.
class Settings {
 public:
  // The module's settings, read once from the build's settings path.
  static const Settings& Module();
  // Reads the module's settings from another file from now on (tests use their own).
  static void UseFile(const std::string& path);

  // False when the file cannot be read; malformed lines are skipped. Only a regular file
  // of at most 1 MiB is read: anything else (a FIFO, a directory, a device, a link to one)
  // is refused at once, with one line on standard error, and nothing waits for it.
  bool Load(const std::string& path);

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  // A hexadecimal value (whitespace allowed between digits). A missing or malformed
  // setting prints one line on standard error and returns false.
  bool RequireHex(const std::string& section, const std::string& key, std::vector<uint8_t>* out) const;
  bool RequireText(const std::string& section, const std::string& key, std::string* out) const;
  bool RequireUnsigned(const std::string& section, const std::string& key, unsigned long* out) const;
  // A number the settings may give and need not: the fallback when it is missing, and when
  // it is malformed (which prints one line on standard error, once per file read).
  unsigned long UnsignedOr(const std::string& section, const std::string& key, unsigned long fallback) const;

  const std::string& Path() const { return path_; }

 private:
  void ReportMissing(const std::string& section, const std::string& key, const char* what) const;

  std::string path_;
  std::map<std::string, std::string> values_;  // "section.key" -> value
  // Optional settings found malformed and reported already.
  mutable std::mutex reportedLock_;
  mutable std::set<std::string> reported_;
};
