#pragma once

// Fills len bytes from the system's random source and returns len; 0 (nothing written)
// for a null buffer, a length of 0 or below, or when the source fails.
int genrate_random_bytes(unsigned char* buffer, int len);
