#pragma once

#include <string>

// Scope tracer for function entry and exit. It keeps the module-wide nesting depth (only
// objects that are not nested count) and prepares indented entry and exit lines; the
// lines are not written anywhere, so tracing costs no output in the module.
class MessageLoggerFuncInOut {
 public:
  static constexpr unsigned kMaxDepth = 4;
  static constexpr std::size_t kNameSize = 128;

  MessageLoggerFuncInOut(const char* functionName, bool nested);
  virtual ~MessageLoggerFuncInOut();
  MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
  MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

  unsigned Depth() const { return depth_; }
  const std::string& EntryLine() const { return entryLine_; }
  // The line the destructor prepares.
  std::string ExitLine() const;

  // Current module-wide depth.
  static unsigned ModuleDepth();

 private:
  std::string FormatLine(const char* arrow) const;

  unsigned depth_ = 1;
  char name_[kNameSize] = {};
  bool nested_ = false;
  std::string entryLine_;
};
