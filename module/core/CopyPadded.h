#pragma once

#include <cstddef>

// Writes a blank-padded fixed text field of a PKCS#11 record (no terminator). False,
// with the field untouched, when the text is longer than the field.
bool CopyPadded(unsigned char* field, const char* text, size_t fieldLength);
