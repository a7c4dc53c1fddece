#pragma once

#include <cstdint>

// Hexadecimal text of a byte string: two upper-case digits per byte and a NUL. False
// (and nothing written) for null pointers or when *textLen is below 2n; the buffer must
// hold 2n + 1 characters. On success *textLen becomes 2n.
bool BytesToHex(const unsigned char* data, int n, char* text, int* textLen);

// Reverses n bytes in place.
void ReverseBytes(char* buf, unsigned long n);

// Loads of values stored in the host's (little-endian) order; no alignment needed.
uint16_t GetLEUInt16(const void* p);
int32_t GetLEInt32(const void* p);
uint32_t GetLEUInt32(const void* p);

// Stores in the same order, for the writers of stored layouts.
void PutLEUInt16(void* p, uint16_t value);
void PutLEUInt32(void* p, uint32_t value);

// Copies len bytes into out when its room (*outLen) holds them and sets *outLen to len;
// false, with nothing written, when it does not.
bool CopyIntoRoom(const unsigned char* in, unsigned long len, unsigned char* out, unsigned long* outLen);

// Compares a and b over len bytes, each byte ANDed with the mask's byte at its place:
// 0 when they agree, else the difference of the first masked bytes that do not (as
// memcmp orders them). Callers compare at most 32 bytes.
int MaskedCompare(const unsigned char* a, const unsigned char* b, unsigned long len, const unsigned char* mask);
