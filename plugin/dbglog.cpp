/*
 * Formats a debug message with its source position and writes it to standard output in one piece.
 */
#include "dbglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void DBGLOG_FUNC(const char* file, int line, const char* format, ...) {
  char message[5120];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const char* name = file != nullptr ? file : "";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  // Large enough for the 259-character name and the 5119-character message together.
  char out[6144];
  std::snprintf(out, sizeof out, "#   %.259s(%d):  %s\n", name, line, message);
  std::fputs(out, stdout);
}

void DBGLOG_FUNC(const wchar_t*, int, const wchar_t*, ...) {}
