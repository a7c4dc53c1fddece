/*
 * Trims, replaces and converts text. Trimming and replacing change the caller's string in place,
 * while the two conversions build a new one piece by piece and give up all of it if any part
 * fails.
 */
#include "ini/IniText.h"

#include <cwchar>
#include <vector>

namespace xcask {

namespace {

constexpr const char* kBlanks = " \t\r";

// One conversion state per direction and thread, kept across calls unless reset.
thread_local std::mbstate_t narrowState{};
thread_local std::mbstate_t wideState{};

}  // namespace

// The right side is cut first, which leaves the index in first valid: " \tab \r" with both flags
// has first = 2, becomes " \tab", then "ab".
void RemoveSpaceChar(std::string& text, int flags) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return;
  if (flags & kTrimRight) text.erase(text.find_last_not_of(kBlanks) + 1);
  if (flags & kTrimLeft) text.erase(0, first);
}

void ReplaceString(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // Starting over lets a replacement form a new match with its neighbours: with two spaces
  // replaced by one, four spaces shrink to three, two, then one.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from)) {
    text.replace(at, from.size(), to);
  }
}

std::string ToStringA(const std::wstring& text, int reset) {
  if (reset != 0) narrowState = std::mbstate_t{};
  std::string out;
  std::vector<char> piece(2048);
  const wchar_t* source = text.c_str();
  // Converts through a fixed buffer, piece after piece, so any length fits.
  while (source != nullptr) {
    // Sets source to null once the terminating zero is converted, which ends the loop, so text
    // behind an embedded zero is not converted.
    const std::size_t written = std::wcsrtombs(piece.data(), &source, piece.size() - 1, &narrowState);
    if (written == static_cast<std::size_t>(-1)) return {};
    out.append(piece.data(), written);
    if (written == 0 && source != nullptr) return {};  // a character wider than the buffer
  }
  return out;
}

std::wstring ToStringW(const std::string& text, int reset) {
  if (reset != 0) wideState = std::mbstate_t{};
  std::wstring out;
  std::vector<wchar_t> piece(2048);
  const char* source = text.c_str();
  while (source != nullptr) {
    const std::size_t written = std::mbsrtowcs(piece.data(), &source, piece.size() - 1, &wideState);
    if (written == static_cast<std::size_t>(-1)) return {};
    out.append(piece.data(), written);
  }
  return out;
}

}  // namespace xcask
