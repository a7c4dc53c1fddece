#pragma once

// PKCS#1 v1.5 blocks of type 01 (signature) and 02 (encryption).

// 00 01 FF..FF 00 data over blockLen bytes. 1, or 0 (nothing written) when the data is
// longer than blockLen - 11.
int Pkcs1PadType1(unsigned char* block, int blockLen, const unsigned char* data, int dataLen);
// 00 02 <non-zero random bytes> 00 data. 1, or 0 when the data is too long or random
// bytes cannot be drawn.
int Pkcs1PadType2(unsigned char* block, int blockLen, const unsigned char* data, int dataLen);

// The checks take the block without its leading 00 (blockLen = modulusLen - 1), starting
// with the type byte. They return the data length copied to out, or -1.
int Pkcs1CheckType1(unsigned char* out, int outCapacity, const unsigned char* block, int blockLen, int modulusLen);
int Pkcs1CheckType2(unsigned char* out, int outCapacity, const unsigned char* block, int blockLen, int modulusLen);
