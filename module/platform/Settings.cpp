/*
 * Settings are lines of text kept as strings in a map whose key joins section and key name in
 * lower case. Load fills the map from a file that has first passed ReadSettingsFile, and the
 * getters look strings up through Get. Numbers and hexadecimal values are parsed at lookup, so a
 * malformed one shows up when it is asked for and not at load. Module and UseFile share one
 * process-wide instance under a mutex, created on the first call. UseFile destroys the instance it
 * replaces, so a reference obtained from Module must not be used after it.
 */
#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include "BuildConfig.h"

namespace {

std::string Trim(const std::string& text) {
  // The kept text is the half-open range from begin to end; blank text makes the two meet and
  // gives an empty string.
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  // Where char is signed, a byte above 0x7F would reach tolower as a negative number, which it
  // does not accept; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Load and Get both build their keys here, which makes lookups ignore case: "Slot" and "PIN" give
// "slot.pin". A key that stands before any section line is stored as ".key".
std::string KeyOf(const std::string& section, const std::string& key) {
  return Lower(section) + "." + Lower(key);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole non-negative number, decimal or with a 0x prefix.
bool ParseNumber(const std::string& text, unsigned long* out) {
  try {
    size_t used = 0;
    // Base 0 lets the prefix choose: "0x1F" gives 31, "31" gives 31, and a leading 0 alone means
    // octal, so "010" gives 8. Empty text and values too large for the type throw, which ends as
    // false with *out untouched.
    const unsigned long value = std::stoul(text, &used, 0);
    // stoul stops at the first character it cannot use ("12ab" uses 2 of 4) and turns "-1" into a
    // huge value, so both are turned down here. front() is valid because empty text has already
    // thrown.
    if (used != text.size() || text.front() == '-') return false;
    *out = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A settings file is a few lines; anything larger is not one.
constexpr off_t kMaxSettingsFileSize = 1 << 20;

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Only a regular file is read, and the open never waits: a FIFO without a writer, a
// device or a link to one would otherwise hold up every program that reads the settings.
bool ReadSettingsFile(const std::string& path, std::string* text) {
  // Checked before the open because opening a device can have effects of its own. stat follows
  // links, so a link is judged by its target.
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) return false;
  if (!S_ISREG(before.st_mode)) {
    std::fprintf(stderr, "talmor: settings file %s is %s, refused\n", path.c_str(), KindOf(before.st_mode));
    return false;
  }
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the check, O_NOCTTY
  // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  // The name may have been replaced between the look and the open.
  bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  if (!ok) std::fprintf(stderr, "talmor: settings file %s is %s, refused\n", path.c_str(), KindOf(opened.st_mode));
  // A file of exactly 1048576 bytes still passes.
  if (ok && opened.st_size > kMaxSettingsFileSize) {
    std::fprintf(stderr, "talmor: settings file %s is larger than %ld bytes, refused\n", path.c_str(),
                 static_cast<long>(kMaxSettingsFileSize));
    ok = false;
  }
  char buffer[4096];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // 0 is the end of the file and counts as success; a negative result is a read error. Text
    // gathered before an error stays in *text, but Load returns without parsing it.
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text->append(buffer, static_cast<size_t>(got));
    // A file that grows past the limit while it is read is refused as well.
    if (text->size() > static_cast<size_t>(kMaxSettingsFileSize)) ok = false;
  }
  close(fd);
  return ok;
}

struct ModuleSettings {
  std::mutex mutex;
  std::unique_ptr<Settings> settings;
};

// Never destroyed: a module thread still at work while the process exits reads it.
ModuleSettings& ModuleInstance() {
  static ModuleSettings* instance = new ModuleSettings;
  return *instance;
}

}  // namespace

const Settings& Settings::Module() {
  ModuleSettings& m = ModuleInstance();
  std::lock_guard<std::mutex> hold(m.mutex);
  // A failed load still leaves an object here, so the file is not tried again on later calls and
  // lookups find nothing until UseFile puts another in place.
  if (!m.settings) {
    m.settings = std::make_unique<Settings>();
    if (!m.settings->Load(talmor::build::kSettingsPath)) {
      std::fprintf(stderr, "talmor: cannot read settings file %s\n", talmor::build::kSettingsPath);
    }
  }
  return *m.settings;
}

void Settings::UseFile(const std::string& path) {
  ModuleSettings& m = ModuleInstance();
  std::lock_guard<std::mutex> hold(m.mutex);
  auto fresh = std::make_unique<Settings>();
  if (!fresh->Load(path)) std::fprintf(stderr, "talmor: cannot read settings file %s\n", path.c_str());
  // The swap happens even when the load failed: the earlier values are dropped, not kept as a
  // fallback.
  m.settings = std::move(fresh);
}

bool Settings::Load(const std::string& path) {
  // Set before the read, so that after a failure ReportMissing can name the file and no values of
  // an earlier load remain.
  path_ = path;
  values_.clear();
  std::string text;
  if (!ReadSettingsFile(path, &text)) return false;
  std::istringstream in(text);
  std::string section, line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // "[ Slot ] x" has its bracket at 7, so the 6 characters after "[" are taken and trimmed to
      // "Slot"; the rest of the line is ignored. Without a closing bracket the previous section
      // stays in force.
      if (close != std::string::npos) section = Trim(line.substr(1, close - 1));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first "=", so "k = a=b" stores "a=b". A "#" after the value belongs to
    // the value, and a repeated key replaces the earlier one.
    values_[KeyOf(section, Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
  }
  return true;
}

std::optional<std::string> Settings::Get(const std::string& section, const std::string& key) const {
  const auto it = values_.find(KeyOf(section, key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Settings::ReportMissing(const std::string& section, const std::string& key, const char* what) const {
  std::fprintf(stderr, "talmor: setting [%s] %s %s in %s\n", section.c_str(), key.c_str(), what,
               path_.empty() ? "(no settings file)" : path_.c_str());
}

bool Settings::RequireText(const std::string& section, const std::string& key, std::string* out) const {
  const auto value = Get(section, key);
  if (!value || value->empty()) {
    ReportMissing(section, key, "is missing");
    return false;
  }
  *out = *value;
  return true;
}

bool Settings::RequireHex(const std::string& section, const std::string& key, std::vector<uint8_t>* out) const {
  std::string text;
  if (!RequireText(section, key, &text)) return false;
  std::vector<uint8_t> bytes;
  // The first digit of a pair waits here, -1 meaning none. For "1F", high becomes 1 and the F then
  // gives 1 << 4 | 15 = 0x1F. Whitespace leaves it alone, so "1 F" gives the same byte.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int digit = HexDigit(c);
    if (digit < 0) {
      ReportMissing(section, key, "is not hexadecimal");
      return false;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A digit still waiting means an odd number of them, as in "ABC". *out is written only after
  // this check, so a failure leaves the caller's bytes as they were.
  if (high >= 0 || bytes.empty()) {
    ReportMissing(section, key, "is not a whole number of bytes");
    return false;
  }
  *out = std::move(bytes);
  return true;
}

bool Settings::RequireUnsigned(const std::string& section, const std::string& key, unsigned long* out) const {
  std::string text;
  if (!RequireText(section, key, &text)) return false;
  if (ParseNumber(text, out)) return true;
  ReportMissing(section, key, "is not a number");
  return false;
}

unsigned long Settings::UnsignedOr(const std::string& section, const std::string& key, unsigned long fallback) const {
  const auto text = Get(section, key);
  // Only an absent key is silent. A key with an empty value goes on to ParseNumber, fails there
  // and is reported as malformed.
  if (!text) return fallback;
  unsigned long value = fallback;
  if (ParseNumber(*text, &value)) return value;
  // Threads can share this object through Module, so the set of reported keys needs its own lock
  // even in a const method.
  std::lock_guard<std::mutex> hold(reportedLock_);
  if (reported_.insert(KeyOf(section, key)).second) ReportMissing(section, key, "is not a number");
  return fallback;
}

