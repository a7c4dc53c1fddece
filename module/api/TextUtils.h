#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Small text and encoding helpers: base64, PEM bodies, the serial number of a DER
// certificate, an argument splitter, a counted byte reversal and a password rating.

// Standard base64 (RFC 4648 alphabet, "=" padding) of n bytes, followed by a NUL that is
// not counted. out must hold 4 * ((n + 2) / 3) + 1 characters. Returns the characters
// written before the NUL.
std::size_t Base64Encode(char* out, const unsigned char* in, std::size_t n);

// 0..63 for a base64 character, 0 for "=", -1 for CR and LF, -2 for anything else.
int Base64CharValue(char c);

// Decodes length characters of base64 text; out receives 3 bytes per group of 4, less one
// per "=" pad, and may be NULL to only measure. Returns the byte count, or -1 when the
// length is not a multiple of 4 or the text is not well-formed base64 (characters outside
// the alphabet, line breaks, or "=" anywhere but at the end of the last group).
long Base64Decode(unsigned char* out, const char* text, std::size_t length);

// Decodes the base64 body of a PEM block (or of bare base64 text when there is no "-----"
// marker). Returns the byte count, 0 when capacity is below three quarters of the body's
// length, -1 when the text is malformed.
long PemBodyDecode(const char* text, std::size_t length, unsigned char* out, std::size_t capacity);

// Finds the serialNumber INTEGER of a DER X.509 certificate and returns its whole element
// (tag, length octets, value) length; copies it to out unless out is NULL. Results: -1 for
// NULL input, -2 when the input does not start with a SEQUENCE, -3 when the structure is
// malformed or the element does not lie wholly inside the length bytes given, 0 when
// capacity is too small. Nothing is read beyond length.
long DerCertSerialNumber(const unsigned char* der, std::size_t length, unsigned char* out,
                         std::size_t capacity);

// Splits text at runs of blanks (space, tab) and appends the tokens to args. A token that
// starts with a double quote runs to the next one (quotes dropped, to the end when there
// is none); a quoted token that is empty or only blanks is dropped. False for empty text.
bool SplitArguments(const std::string& text, std::vector<std::string>& args);

// Reverses length bytes in place; returns the number of swaps made (length / 2).
unsigned long ReverseBytesCounted(unsigned char* buf, unsigned long length);

// Rates a password by its length and the classes of characters in it (symbols, digits,
// upper and lower case): 1 strong enough, 0 too weak, -1 too short or too simple.
int PasswordStrength(const char* text, std::size_t length);

// The first place where part occurs in text (text itself for an empty part); NULL when
// it does not occur or either is NULL.
const char* FindText(const char* text, const char* part);
// The same as an offset into text; -1 when part does not occur or either is NULL.
long TextOffset(const char* text, const char* part);
