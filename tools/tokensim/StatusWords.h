/*
 * Gives names to the 16-bit status words, with the first byte sent in the high half and the second
 * in the low half. Two of them are bases whose low bits the user of the constant fills in.
 */
#pragma once

#include <cstdint>

// The status words the card answers with (ISO/IEC 7816-4 meanings).
namespace tokensim::sw {

inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfFile = 0x6282;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSmNotSupported = 0x6882;
inline constexpr uint16_t kCommandNotAllowed = 0x6986;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kPinBlocked = 0x6983;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kSmObjectsMissing = 0x6987;
inline constexpr uint16_t kSmObjectsIncorrect = 0x6988;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kReferenceNotFound = 0x6A88;
inline constexpr uint16_t kFileExists = 0x6A89;
inline constexpr uint16_t kWrongOffset = 0x6B00;
// With 16 bytes available, 6C00 | 10 gives 6C10.
inline constexpr uint16_t kWrongLe = 0x6C00;  // | the right length
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;
// Three tries left gives 63C0 | 3 = 63C3; the count has only the low four bits, so it must stay
// within 0 to 15.
inline constexpr uint16_t kWrongPin = 0x63C0;  // | tries left

}  // namespace tokensim::sw
