#pragma once

#include <cstddef>

// The length of the longest start of text[0, length) that ends between two UTF-8
// characters: a character whose bytes the length cuts off (a fixed-size field took only
// its first bytes) is left out whole. Bytes that are not UTF-8 stay as they are.
size_t WholeCharacterLength(const char* text, size_t length);
