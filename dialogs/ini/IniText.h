#pragma once

#include <string>

// Text helpers of the INI reader. All text is bytes: nothing is converted on the way
// in or out, and comparisons are byte-wise.
namespace xcask {

// Flags of RemoveSpaceChar.
inline constexpr int kTrimLeft = 1;
inline constexpr int kTrimRight = 2;
inline constexpr int kTrimBoth = kTrimLeft | kTrimRight;

// Trims blanks (space, tab, carriage return) in place on the sides the flags name. A text
// made only of blanks is left as it is.
void RemoveSpaceChar(std::string& text, int flags);

// Replaces every occurrence of from in text, searching again from the start after each
// replacement, until none is left. An empty from changes nothing.
void ReplaceString(std::string& text, const std::string& from, const std::string& to);

// Wide text to the current locale's multibyte form and back. A non-zero reset starts from
// a fresh conversion state; a text that does not convert gives an empty result.
std::string ToStringA(const std::wstring& text, int reset);
std::wstring ToStringW(const std::string& text, int reset);

}  // namespace xcask
