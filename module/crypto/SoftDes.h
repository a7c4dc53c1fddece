#pragma once

#include <cstdint>

// Single DES and two-key triple DES (EDE, K3 = K1) on caller buffers, ISO/IEC 9797-1
// padding method 2 and two 4-byte MACs, for the secure messaging of the token drivers.
// No state is kept between calls. Limits (callers keep to them): the single-DES buffer
// routines take at most 128 input bytes, the triple-DES ones at most 256 (255 unless a
// multiple of 8), the MACs at most 255; keys are 8 or 16 bytes, initial values 8.

void SoftDesEncryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]);
void SoftDesDecryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]);

// Appends 80 and zero bytes up to the next multiple of 8 (a whole block when the length
// is one already) and adds the bytes written to *len. Returns 0.
int SoftDesPad(unsigned char* buffer, unsigned long* len);

// ECB over the buffer, padded only when len is not a multiple of 8; the output holds
// the padded length.
void SoftDesEncrypt(unsigned char* out, const unsigned char* in, unsigned long len, const unsigned char key[8]);
void SoftDesDecrypt(unsigned char* out, const unsigned char* in, unsigned long len, const unsigned char key[8]);
// Return the padded length.
unsigned long Soft3DesEncrypt(unsigned char* out, const unsigned char* in, unsigned long len,
                              const unsigned char key[16]);
unsigned long Soft3DesDecrypt(unsigned char* out, const unsigned char* in, unsigned long len,
                              const unsigned char key[16]);

// out[0..7] = 3DES(data), out[8..15] = 3DES(data XOR FF..FF). Returns true.
bool Soft3DesDiversify(const unsigned char key[16], const unsigned char data[8], unsigned char out[16]);

// CBC-MAC with single DES from the initial value; the data is always padded. Writes the
// first 4 bytes of the final block. Returns true.
bool SoftDesMac(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data, unsigned char mac[4],
                unsigned long len);
// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) from the initial value: single DES under K1
// for every block, then decrypt under K2 and encrypt under K1 at the end. Returns true.
bool Soft3DesMac(const unsigned char key[16], const unsigned char iv[8], const unsigned char* data, unsigned char mac[4],
                 unsigned long len);

// --- Byte, digit and block-padding helpers of the same unit -------------------------------

// Pairs of hexadecimal digits (either case, first digit high) to bytes: textLen / 2
// bytes written. 0, with nothing written, for an odd length, a character that is no
// hexadecimal digit, or a null pointer.
unsigned long HexToBytes(const char* text, unsigned char* out, unsigned long textLen);
// Two upper-case digits per byte, then a NUL: text holds 2 * count + 1 characters.
void BytesToHex(const unsigned char* bytes, char* text, unsigned long count);
// The count bytes as a big-endian number (only the last 8 bytes count).
uint64_t BytesToUint(const unsigned char* bytes, unsigned long count);
// The value as count big-endian bytes: its low-order bytes, zeros in front past 8.
void UintToBytes(uint64_t value, unsigned char* out, unsigned long count);
// 1 when the count bytes are equal, else 0.
int BytesEqual(const unsigned char* a, const unsigned char* b, unsigned long count);
// out = K1 XOR K2 of a double-length key.
void FoldKeyHalves(const unsigned char key[16], unsigned char out[8]);
// Reverses the order of the length / blockSize whole blocks in place; bytes after the
// last whole block stay where they are. A block size of 0 changes nothing.
void ReverseBlocks(unsigned char* buffer, unsigned long length, unsigned long blockSize);
// The value's digits in the base (2 to 256), one digit value per byte, least significant
// first and zeros up to count; with flag bit 0 the count digits are then reversed (most
// significant first). False, with nothing written, when the value needs more than count
// digits or the base is out of range.
bool UintToDigits(uint32_t value, unsigned char* digits, unsigned long count, unsigned int base, unsigned int flags);
// The inverse, read most significant digit first with flag bit 0, else least significant
// first; the result wraps at 32 bits.
uint32_t DigitsToUint(const unsigned char* digits, unsigned long count, unsigned int base, unsigned int flags);
// PKCS#7-style padding: pad = blockSize - dataLength % blockSize bytes of value pad
// written at position. 1, or 0 with nothing written when position is null, the block
// size is 0 or above 255, or capacity is below dataLength, blockSize or dataLength + pad.
int FillBlockPadding(unsigned char* position, unsigned long blockSize, unsigned long dataLength,
                     unsigned long capacity);
// True, with *dataLength = totalLength - v, when the last byte v of the buffer lies in
// 1..blockSize and totalLength is at least blockSize; only that byte is examined.
bool CheckBlockPadding(const unsigned char* buffer, unsigned long blockSize, unsigned long totalLength,
                       unsigned long* dataLength);
// destination[i] ^= source[i] for count bytes.
void XorBytes(unsigned char* destination, const unsigned char* source, unsigned long count);
// DES-encrypts each 8-byte block under a rolling key: the base key for the first block,
// then (the previous output block XOR the base key), or for the input variant (the
// previous input block XOR the base key). In and out may be the same buffer. False, with
// nothing written, when length is not a multiple of 8.
bool SoftDesChainByOutput(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                          unsigned long length);
bool SoftDesChainByInput(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                         unsigned long length);
// The inverse of SoftDesChainByOutput: DES-decrypts each block under the base key for the
// first block, then (the previous input block XOR the base key). Same contract.
bool SoftDesUnchainByInput(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                           unsigned long length);
