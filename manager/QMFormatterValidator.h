#pragma once

#include <QValidator>
#include <functional>

#include "QMLengthFormatter.h"

// Puts a formatter in front of a line edit: an edit the formatter refuses is not taken,
// and its refusal text (if any) goes to onRefused.
class QMFormatterValidator : public QValidator {
 public:
  QMFormatterValidator(const QMLengthFormatter& formatter, std::function<void(const QString&)> onRefused,
                       QObject* parent);

  State validate(QString& input, int& pos) const override;

 private:
  const QMLengthFormatter& formatter_;
  std::function<void(const QString&)> onRefused_;
};
