#pragma once

#include <cstddef>

// Overwrites n bytes with zeros in a way the compiler does not drop as a dead store: for
// PINs, keys, key schedules and plaintext before their memory is reused or freed. A null
// pointer or a length of 0 does nothing.
void SecureWipe(void* p, size_t n);
