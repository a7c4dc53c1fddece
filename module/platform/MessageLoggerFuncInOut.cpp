/*
 * Tracks how deeply traced scopes are nested and formats their lines. Constructor and destructor
 * raise and lower one counter shared by all threads, so scopes open on different threads add up.
 * Each object keeps the depth it saw at construction, and its exit line is indented like its entry
 * line.
 */
#include "platform/MessageLoggerFuncInOut.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/ThreadMutex.h"

namespace {

// Built when the module is loaded, so the first tracer never races its construction.
ThreadMutex g_depthMutex;
unsigned g_depth = 0;

constexpr char kUnnamed[] = "Function_Name_Not_Define";

}  // namespace

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* functionName, bool nested) : nested_(nested) {
  unsigned depth;
  {
    ScopedLock<ThreadMutex> hold(g_depthMutex);
    if (!nested_) ++g_depth;
    depth = g_depth;
  }
  // A nested tracer sits one level below the current depth without counting itself: at module
  // depth 2 it gets 3, and the counter stays 2.
  if (nested_) ++depth;
  depth_ = depth < 1 ? 1 : (depth > kMaxDepth ? kMaxDepth : depth);

  const char* name = functionName != nullptr && functionName[0] != '\0' ? functionName : kUnnamed;
  std::snprintf(name_, sizeof name_, "%s", name);
  // Comes last because FormatLine reads depth_ and name_.
  entryLine_ = FormatLine("->");
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut() {
  if (!nested_) {
    ScopedLock<ThreadMutex> hold(g_depthMutex);
    if (g_depth > 0) --g_depth;
  }
  // Prepared like the entry line and, like it, not written.
  (void)ExitLine();
}

std::string MessageLoggerFuncInOut::ExitLine() const { return FormatLine("<-"); }

unsigned MessageLoggerFuncInOut::ModuleDepth() {
  ScopedLock<ThreadMutex> hold(g_depthMutex);
  return g_depth;
}

std::string MessageLoggerFuncInOut::FormatLine(const char* arrow) const {
  // The constructor keeps depth_ between 1 and kMaxDepth, so the subtraction cannot wrap and the
  // indent is at most 12 spaces.
  const std::string indent((depth_ - 1) * 4, ' ');
  char line[kNameSize + 64 + kMaxDepth * 4];
  std::snprintf(line, sizeof line, "[%d-%ld] FUNC %s%s %s()\n", static_cast<int>(getpid()),
                static_cast<long>(pthread_self()), indent.c_str(), arrow, name_);
  return line;
}
