/*
 * Formats diagnostic lines and writes them to the console. Log builds prefix and message in the
 * shared line buffer, LogHex builds its block in a string of its own, and both end in Write, which
 * adds the time and picks the stream. The level set beforehand labels a message and selects its
 * stream; it filters nothing out.
 */
#include "platform/MessageLogger.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned long kRowBytes = 16;

// Ends in a space so that the text can follow directly; empty when the local time cannot be worked
// out.
std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
  return std::string(text, n);
}

// The hex part is 50 characters wide in every row. Five bytes take 15, and the padding adds 11 * 3
// + 2 = 35, the 2 standing in for the "- " that rows of up to eight bytes lack. Nine bytes take 29
// with their separator and need only 21 more.
void AppendRow(std::string& out, const unsigned char* row, unsigned long count) {
  out.append(4, ' ');
  for (unsigned long i = 0; i < count; ++i) {
    out.push_back(kHexDigits[row[i] >> 4]);
    out.push_back(kHexDigits[row[i] & 0x0F]);
    out.push_back(' ');
    if (i == 7 && count > 8) out.append("- ");
  }
  // Pad a short row so its character column lines up with the full rows.
  if (count < kRowBytes) out.append((kRowBytes - count) * 3 + (count <= 8 ? 2 : 0), ' ');
  out.append(4, ' ');
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned char c = row[i];
    out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
  }
}

}  // namespace

MessageLogger& MessageLogger::GetInstance() {
  static MessageLogger instance;
  return instance;
}

void MessageLogger::Log(const char* format, ...) {
  if (format == nullptr || format[0] == '\0') return;
  std::memset(line_, 0, sizeof line_);
  const char* form = level_ == kLevelError     ? "[%d-%ld] ERR: "
                     : level_ == kLevelWarning ? "[%d-%ld] WRN: "
                                               : "[%d-%ld] ";
  int used = std::snprintf(line_, sizeof line_, form, static_cast<int>(getpid()),
                           static_cast<long>(pthread_self()));
  if (used < 0) return;
  // snprintf returns the length it wanted, not what it stored, so this check keeps the remaining
  // size from wrapping below zero.
  if (static_cast<std::size_t>(used) < sizeof line_) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line_ + used, sizeof line_ - used, format, args);
    va_end(args);
  }
  Write(line_);
}

void MessageLogger::Write(const char* text) {
  if (!console_) return;
  std::string line = TimeStamp();
  line.append(text != nullptr ? text : "");
  if (level_ == kLevelError) {
    // The colour is reset before the line break, so it does not carry over to the next line.
    const std::string coloured = "\x1b[1;33;41m" + line + "\x1b[0m\n";
    std::fwrite(coloured.data(), 1, coloured.size(), stderr);
    std::fflush(stderr);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Bypasses line_, so a dump longer than kLineSize is not cut. The whole block gets a single time
// stamp.
void MessageLogger::LogHex(const char* text, const unsigned char* data, unsigned long n) {
  std::string block = text != nullptr ? text : "";
  block.push_back('\n');
  block += HexDump(data, n);
  Write(block.c_str());
}

void MessageLogger::SetTarget(const char* name, void* target) {
  targetName_ = name != nullptr ? name : "";
  target_ = target;
}

// Null data gives an empty string. Twenty bytes give one full row with its line break, then a row
// of four without one.
std::string MessageLogger::HexDump(const unsigned char* data, unsigned long n) {
  std::string out;
  if (data == nullptr) return out;
  for (unsigned long offset = 0; offset < n; offset += kRowBytes) {
    const unsigned long count = n - offset < kRowBytes ? n - offset : kRowBytes;
    AppendRow(out, data + offset, count);
    if (count == kRowBytes) out.push_back('\n');
  }
  return out;
}
