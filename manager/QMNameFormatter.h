#pragma once

#include "QMLengthFormatter.h"

// A token label field: any characters, 6 to 8 unless set otherwise (the label sheet
// takes 4 to 32).
class QMNameFormatter : public QMLengthFormatter {
 public:
  QMNameFormatter() : QMLengthFormatter(8, 6) {}

 protected:
  bool IsAllowed(char32_t) const override { return true; }
  std::string RefusalText() const override { return {}; }
};
