/*
 * Looks for weak patterns in a PIN by comparing neighbouring characters or counting distinct ones;
 * IntensityCheck runs the three tests in turn and returns the code of the first that matches.
 */
#include "CheckPassword.h"

#include <set>

namespace {

// True when every character differs from the one before it by step.
bool EveryStep(const char* pwd, size_t len, int step) {
  for (size_t i = 1; i < len; ++i) {
    if (static_cast<signed char>(pwd[i]) - static_cast<signed char>(pwd[i - 1]) != step) return false;
  }
  return true;
}

}  // namespace

bool IsSequentialPwd(const char* pwd, size_t len) {
  if (len == 1) return true;
  return EveryStep(pwd, len, 1) || EveryStep(pwd, len, -1);
}

bool IsDuplicatedPwd(const char* pwd, size_t len) {
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len; i += 2) {
    if (pwd[i] != pwd[i + 1]) return false;
  }
  return true;
}

bool IsLessThreeDiffPwd(const char* pwd, size_t len) {
  std::set<signed char> distinct;
  for (size_t i = 0; i < len && distinct.size() < 3; ++i) distinct.insert(static_cast<signed char>(pwd[i]));
  return distinct.size() < 3;
}

int IntensityCheck(const char* pwd, size_t len) {
  // The order decides the code: "1111" gives -6 here, though it also has fewer than three distinct
  // characters.
  if (IsDuplicatedPwd(pwd, len)) return -6;
  if (IsSequentialPwd(pwd, len)) return -7;
  if (IsLessThreeDiffPwd(pwd, len)) return -5;
  return 0;
}
