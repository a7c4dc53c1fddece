/*
 * Limits the field to ASCII letters and digits and puts the current maximum into the too-long
 * message.
 */
#include "QMPasswordFormatter.h"

#include "QMStrings.h"

bool QMPasswordFormatter::IsAllowed(char32_t c) const {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

std::string QMPasswordFormatter::TooLongText() const {
  return QMLocalized("Password Too Long").arg(maxmumLength()).toStdString();
}
