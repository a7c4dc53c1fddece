#pragma once

#include "QMLengthFormatter.h"

// A PIN field: 6 to 12 ASCII letters and digits.
class QMPasswordFormatter : public QMLengthFormatter {
 public:
  QMPasswordFormatter() : QMLengthFormatter(12, 6) {}

  // The refusal of a character that is not an ASCII letter or digit.
  static constexpr const char* kNotLetterOrDigit = "不是数字和字母";

 protected:
  bool IsAllowed(char32_t c) const override;
  std::string RefusalText() const override { return kNotLetterOrDigit; }
  // A character beyond the last one a PIN can hold is not dropped without a word.
  std::string TooLongText() const override;
};
