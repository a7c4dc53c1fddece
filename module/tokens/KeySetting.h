#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A key from the module's settings: hexadecimal, of exactly width bytes. False, with one
// line on standard error, when it is missing, malformed or of another width; a value of
// another width is wiped before it is refused.
bool LoadKeySetting(const char* section, const char* name, size_t width, std::vector<uint8_t>* key);
