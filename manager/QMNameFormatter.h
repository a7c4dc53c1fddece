#pragma once

#include <string>

#include "QMLengthFormatter.h"

// A token label field: any characters, 6 to 8 unless set otherwise (the label sheet
// takes 4 to 32).
class QMNameFormatter : public QMLengthFormatter {
 public:
  // The token keeps its label in a field of 32 bytes of UTF-8: 32 ASCII characters, but
  // only 10 Chinese ones (3 bytes each).
  static constexpr size_t kTokenLabelBytes = 32;

  QMNameFormatter() : QMLengthFormatter(8, 6) {}

  // Bytes the label takes on the token.
  static size_t TokenBytes(const std::u32string& text);
  // The label is complete and fits the token's field: the sheet may write it.
  bool canConfirm(const std::u32string& text) const {
    return isComplete(text) && TokenBytes(text) <= kTokenLabelBytes;
  }

 protected:
  bool IsAllowed(char32_t) const override { return true; }
  std::string RefusalText() const override { return {}; }
};
