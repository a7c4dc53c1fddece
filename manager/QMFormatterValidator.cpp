/*
 * Turns a formatter's verdict on the proposed text into Acceptable or Invalid. Intermediate is not
 * used: an accepted partial text counts as Acceptable, and whether it is complete is left to the
 * sheets, which test that for their OK buttons.
 */
#include "QMFormatterValidator.h"

#include <utility>

QMFormatterValidator::QMFormatterValidator(const QMLengthFormatter& formatter,
                                           std::function<void(const QString&)> onRefused, QObject* parent)
    : QValidator(parent), formatter_(formatter), onRefused_(std::move(onRefused)) {}

QValidator::State QMFormatterValidator::validate(QString& input, int&) const {
  const QMLengthFormatter::Verdict verdict = formatter_.isPartialStringValid(input.toStdU32String());
  if (verdict.accepted) return Acceptable;
  if (!verdict.error.empty() && onRefused_) onRefused_(QString::fromStdString(verdict.error));
  return Invalid;
}
