#pragma once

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
