#pragma once

#include <cstddef>

// Whether a message that the bank token is asked to sign is a transaction text: an XML
// document that the token receives whole, shows on its display and signs after its
// button is pressed. Any other message is signed by its hash.
//
// Format type 1 is a document whose root element is "T" with a "D" element under it;
// format type 2 one whose root element is "SignData". Only the root and the presence of
// "D" decide; what the lines hold is the token's business.
class TransactionText {
 public:
  static constexpr int kDisplayFormat = 1;
  static constexpr int kSignDataFormat = 2;
  // Texts longer than this are not shown by the token: they are signed by their hash.
  // The parser also never sees elements nested deeper than kMaxDepth.
  static constexpr size_t kMaxLength = 64 * 1024;
  static constexpr size_t kMaxDepth = 64;

  // Reads exactly length bytes of message (no terminator needed). Never fails: 1 for a
  // transaction text of that format, 0 for anything else (a zero byte anywhere in it, or
  // bytes that are no UTF-8, too).
  static int IsTransactionText(int formatType, const unsigned char* message, size_t length);
};
