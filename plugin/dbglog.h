#pragma once

// Debug print: "#   <file>(<line>):  <message>\n" on standard output, the file name
// without its directories. The wide form prints nothing.
void DBGLOG_FUNC(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void DBGLOG_FUNC(const wchar_t* file, int line, const wchar_t* format, ...);
