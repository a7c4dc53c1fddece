#pragma once

#include <initializer_list>
#include <string>

namespace xcask {

// Fills the %d placeholders of a looked-up text with numbers. The looked-up text (which
// may come from a language file) is never handed to printf: it is used only when its
// placeholders are exactly those of the built-in text, in the same order; otherwise the
// built-in text is filled instead. "%%" stands for a percent sign.
std::string FormatText(const std::string& text, const std::string& builtIn, std::initializer_list<long> numbers);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace xcask
