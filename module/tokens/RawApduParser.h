#pragma once

class ApduCommand;

// Reads a caller's raw command bytes into a command: CLA INS P1 P2, then optionally a
// length byte (or, when the command is long enough for it, a three-byte extended length),
// that many data bytes, and at most three bytes of expected length (big-endian). A command
// that only expects answer bytes is written with an explicit zero length byte:
// CLA INS P1 P2 00 Le. False for anything that does not follow this form.
bool ParseRawApdu(const unsigned char* bytes, unsigned long len, ApduCommand* out);
