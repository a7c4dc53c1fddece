#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <initializer_list>

// The status words both token families answer alike. Each family's own words are in its
// driver's header (CToken5815, CTokenh5kPlov).
inline constexpr uint16_t kSwSuccess = 0x9000;
inline constexpr uint16_t kSwWrongPin = 0x63C0;      // 63Cx: a wrong PIN with x tries left
inline constexpr uint16_t kSwWrongPinMask = 0xFFF0;  // the 63Cx words without their count
inline constexpr uint16_t kSwPinBlocked = 0x6983;
inline constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kSwWrongData = 0x6A80;
inline constexpr uint16_t kSwEngineRefused = 0x9090;  // the card's block-cipher engine refused a piece
// SW1 of 61xx: xx more answer bytes wait for GET RESPONSE.
inline constexpr uint8_t kSw1MoreData = 0x61;

// What SendApdu returns in place of a card's status word.
inline constexpr uint16_t kSwTransportFailure = 0xFFFF;  // transport error, short answer, challenge failed
inline constexpr uint16_t kSwSerialiseRefused = 0xFFFE;  // the command cannot be encoded safely
inline constexpr uint16_t kSwAnswerTooLarge = 0xFFFD;    // answer data longer than the caller's buffer

// The status word that ends an answer of len bytes (status included); 0xFFFF when the
// answer is shorter than a status word.
uint16_t TrailingStatusWord(const unsigned char* answer, unsigned long len);

// What a command makes of the status word (or internal code) that SendApdu returned.
// 9000 is success everywhere; each command adds the words it treats specially, and every
// other answer, internal codes included, becomes the fallback (CKR_DEVICE_ERROR unless
// the command says otherwise).
struct StatusWordRule {
  uint16_t sw;
  CK_RV rv;
};

CK_RV MapStatusWord(uint16_t sw, std::initializer_list<StatusWordRule> rules = {},
                    CK_RV fallback = CKR_DEVICE_ERROR);

// The PIN whose state bits a PIN command updates.
enum class PinRole { kUser, kSo };
// Verification reports a PIN without tries left as locked; a change reports it incorrect.
enum class PinCommand { kVerify, kChange };

// The shared outcome of a PIN verification or change on the first token family: the
// return code, with the COUNT_LOW / FINAL_TRY / LOCKED bits of the PIN updated in *flags.
// 9000 clears the three bits; 63C1 sets COUNT_LOW and FINAL_TRY; 63C2..63CF set
// COUNT_LOW; 63C0 and 6983 set LOCKED. Any other answer, internal codes included, leaves
// them and gives CKR_DEVICE_ERROR: it may come from a command the card carried out (a PIN
// changed, a try used), so it is never reported as a wrong PIN.
CK_RV MapPinStatusWord(uint16_t sw, PinRole role, PinCommand command, CK_FLAGS* flags);

// The PIN bits that a PIN's tries left out of its maximum stand for: none left sets LOCKED
// (and clears COUNT_LOW and FINAL_TRY), all left clears the three, one left sets
// FINAL_TRY, any other number sets COUNT_LOW; the other bits stay.
void UpdatePinBitsFromTries(CK_FLAGS* flags, unsigned left, unsigned maximum, PinRole role);
