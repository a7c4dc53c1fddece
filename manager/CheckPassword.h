#pragma once

#include <cstddef>

// PIN strength tests over a byte string of at least one byte; characters compare as
// signed bytes.

// One character, or every character one more (or every one one less) than the one before.
bool IsSequentialPwd(const char* pwd, size_t len);
// An even length made of pairs of two equal characters ("112233").
bool IsDuplicatedPwd(const char* pwd, size_t len);
// Fewer than three distinct characters.
bool IsLessThreeDiffPwd(const char* pwd, size_t len);
// -6 for pairs of equal characters, else -7 for a sequence, else -5 for fewer than three
// distinct characters, else 0.
int IntensityCheck(const char* pwd, size_t len);
