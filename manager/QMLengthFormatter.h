#pragma once

#include <string>

// Checks every edit of a text field before it is taken: the proposed text may hold at
// most maxlen characters, each of the formatter's allowed set. A text counts as complete
// once it holds at least minlen characters.
class QMLengthFormatter {
 public:
  struct Verdict {
    bool accepted = true;
    std::string error;  // UTF-8; empty for a refusal without a word
  };

  QMLengthFormatter(long maxlen, long minlen) : maxlen_(maxlen), minlen_(minlen) {}
  virtual ~QMLengthFormatter() = default;

  void setMaxmumLength(long length) { maxlen_ = length; }
  long maxmumLength() const { return maxlen_; }
  void setMinmumLength(long length) { minlen_ = length; }
  long minmumLength() const { return minlen_; }

  // The proposed text of the field after one edit. An empty text is always taken.
  Verdict isPartialStringValid(const std::u32string& proposed) const;
  // The text holds minlen to maxlen allowed characters.
  bool isComplete(const std::u32string& text) const;

 protected:
  virtual bool IsAllowed(char32_t c) const = 0;
  // Said when a character outside the allowed set is refused.
  virtual std::string RefusalText() const = 0;
  // Said when a character is refused because the text is full; nothing by default.
  virtual std::string TooLongText() const { return {}; }

 private:
  long maxlen_;
  long minlen_;
};
