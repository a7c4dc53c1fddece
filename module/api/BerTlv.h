#pragma once

// A reader of one BER tag-length-value item.
class BerTlv {
 public:
  // Reads the item at the start of length bytes. Every output may be null. The result is
  // the value's length, or -1 when the item is not a definite-length item that lies
  // wholly within the input (also for an indefinite length, more than four length bytes,
  // a length beyond 2^31 - 1, or a tag number of more than 28 bits).
  static int Read(const unsigned char* data, int length, int* tagClass, bool* constructed,
                  unsigned long* tagNumber, const unsigned char** value, int* valueLength);
};
