#pragma once

// A reader and writer of one BER tag-length-value item.
class BerTlv {
 public:
  // Reads the item at the start of length bytes. Every output may be null. The result is
  // the value's length, or -1 when the item is not a definite-length item that lies
  // wholly within the input (also for an indefinite length, more than four length bytes,
  // a length beyond 2^31 - 1, or a tag number of more than 28 bits).
  static int Read(const unsigned char* data, int length, int* tagClass, bool* constructed,
                  unsigned long* tagNumber, const unsigned char** value, int* valueLength);
  // Encodes one item in definite form: the identifier (classBits | constructedBit | tag,
  // the high-tag form from 31 on; the tag is taken as one byte), the shortest length, the
  // value. With no output the size is returned (and written to *outputLength when given);
  // with an output, *outputLength must hold the size: it becomes the size, which is
  // returned. -1 for an output without a length, a length too small (nothing written), a
  // negative value length or a missing value.
  static int Write(const unsigned char* value, int valueLength, int classBits, int constructedBit,
                   unsigned long tagNumber, unsigned char* output, int* outputLength);
};
