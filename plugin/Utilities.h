#pragma once

#include <cstdint>
#include <string>

#include "npapi/NpRuntime.h"

// The message that stands for "no message": SetErrCode then adds no message line.
inline constexpr const char* kNoMessage = "Error Code(NPAPI): ";
inline constexpr const char* kUtilitiesFile = "Utilities";

// Collects the failure of one operation and, when it goes out of scope with a code other
// than 0, raises it as a script exception on its target:
//   "\nError Code(NPAPI): 0x%08x\nError Location(NPAPI): line=%d.file=%s[\n<message>]"
class CErrorHolder {
 public:
  explicit CErrorHolder(NPObject* target);
  ~CErrorHolder();
  CErrorHolder(const CErrorHolder&) = delete;
  CErrorHolder& operator=(const CErrorHolder&) = delete;

  // A later call replaces the code and the text.
  void SetErrCode(uint32_t code, const char* message, int line, const char* file);
  uint32_t Code() const { return code_; }
  const std::string& Text() const { return text_; }

 private:
  NPObject* target_;
  uint32_t code_ = 0;
  std::string text_;
};

// String helpers: a copy of the input, or an empty string for none.
std::wstring ToStringW(const wchar_t* text);
std::wstring ToStringW(const std::wstring& text);
std::string ToStringA(const char* text);
std::string ToStringA(const std::string& text);
std::string to_string(const char* text);
