#include "Utilities.h"

#include <cstdio>
#include <cstring>

#include "npn_gate.h"

CErrorHolder::CErrorHolder(NPObject* target) : target_(target) {}

CErrorHolder::~CErrorHolder() {
  // The browser copies the message; the text stays ours.
  if (code_ != 0 && target_ != nullptr) NPN_SetException(target_, text_.c_str());
}

void CErrorHolder::SetErrCode(uint32_t code, const char* message, int line, const char* file) {
  // Only the numbers are formatted; the texts are appended as they are, so nothing in
  // them is taken for a format and nothing is cut or overrun.
  char codeLine[40];
  std::snprintf(codeLine, sizeof codeLine, "\nError Code(NPAPI): 0x%08x", code);
  char locationLine[64];
  std::snprintf(locationLine, sizeof locationLine, "\nError Location(NPAPI): line=%d.file=", line);
  code_ = code;
  text_ = codeLine;
  text_ += locationLine;
  text_ += file != nullptr ? file : "";
  if (message != nullptr && std::strcmp(message, kNoMessage) != 0) {
    text_ += "\n";
    text_ += message;
  }
}

std::wstring ToStringW(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }
std::wstring ToStringW(const std::wstring& text) { return text; }
std::string ToStringA(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
std::string ToStringA(const std::string& text) { return text; }
std::string to_string(const char* text) { return ToStringA(text); }
