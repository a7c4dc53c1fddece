#pragma once

#include <string>

// Console logger for diagnostics. Lines carry a local time stamp; the error form goes to
// standard error in colour, every other form to standard output. The logger keeps one
// line buffer and takes no lock: callers on several threads serialise their calls.
class MessageLogger {
 public:
  static constexpr long kLevelError = 256;
  static constexpr long kLevelWarning = 16;
  static constexpr long kLevelDefault = 4096;
  static constexpr std::size_t kLineSize = 512;

  static MessageLogger& GetInstance();

  MessageLogger() = default;
  virtual ~MessageLogger() = default;
  MessageLogger(const MessageLogger&) = delete;
  MessageLogger& operator=(const MessageLogger&) = delete;

  // One line: "[pid-thread] " (with "ERR: " or "WRN: " at those levels) and the message,
  // cut at the line buffer's size. An empty format writes nothing.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes text as one time-stamped line; the text is never used as a format.
  void Write(const char* text);
  // Writes text, a line break and the hexadecimal dump of n bytes. Callers never pass
  // PINs or key material.
  void LogHex(const char* text, const unsigned char* data, unsigned long n);
  void SetTarget(const char* name, void* target);
  void SetLevel(long level) { level_ = level; }
  long Level() const { return level_; }

  // Rows of 16 bytes: hex pairs (a "- " after the eighth), then the printable characters.
  // Full rows end with a line break, a last partial row does not.
  static std::string HexDump(const unsigned char* data, unsigned long n);

 private:
  long level_ = kLevelDefault;
  std::string targetName_;
  void* target_ = nullptr;
  char line_[kLineSize] = {};
  bool console_ = true;
};
