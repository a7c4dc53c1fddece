/*
 * Tests a field's text against the length limits and the subclass's character rule. Length is
 * tested first, so a text that breaks both rules gets the too-long message.
 */
#include "QMLengthFormatter.h"

QMLengthFormatter::Verdict QMLengthFormatter::isPartialStringValid(const std::u32string& proposed) const {
  Verdict verdict;
  // The minimum is left to isComplete, so a short text can still be typed or cleared.
  if (proposed.empty()) return verdict;
  if (static_cast<long>(proposed.size()) > maxlen_) {
    verdict.accepted = false;
    verdict.error = TooLongText();
    return verdict;
  }
  for (char32_t c : proposed) {
    if (!IsAllowed(c)) {
      verdict.accepted = false;
      verdict.error = RefusalText();
      return verdict;
    }
  }
  return verdict;
}

bool QMLengthFormatter::isComplete(const std::u32string& text) const {
  const long length = static_cast<long>(text.size());
  if (length < minlen_ || length > maxlen_) return false;
  for (char32_t c : text) {
    if (!IsAllowed(c)) return false;
  }
  return true;
}
