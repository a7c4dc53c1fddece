/*
 * Turns the two status bytes that end a card's answer into PKCS#11 return codes and PIN state
 * flags. A command takes the word off its answer and maps it either through its own rules or, for
 * PIN commands, through the shared PIN mapping. The PIN functions pick the user's or the security
 * officer's flag bits first and then change only those.
 */
#include "tokens/StatusWords.h"

namespace {

struct PinBits {
  CK_FLAGS countLow;
  CK_FLAGS finalTry;
  CK_FLAGS locked;
};

PinBits BitsOf(PinRole role) {
  if (role == PinRole::kUser) return {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED};
  return {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED};
}

// Clears before it sets, so a bit named in both ends up set. Null flags are accepted: the caller
// then gets the return code alone.
void Update(CK_FLAGS* flags, CK_FLAGS set, CK_FLAGS clear) {
  if (flags == nullptr) return;
  *flags = (*flags & ~clear) | set;
}

}  // namespace

uint16_t TrailingStatusWord(const unsigned char* answer, unsigned long len) {
  if (answer == nullptr || len < 2) return kSwTransportFailure;
  return static_cast<uint16_t>(answer[len - 2] << 8 | answer[len - 1]);
}

CK_RV MapStatusWord(uint16_t sw, std::initializer_list<StatusWordRule> rules, CK_RV fallback) {
  if (sw == kSwSuccess) return CKR_OK;
  // The first matching rule wins, and no rule can redefine 9000, which has returned already.
  for (const StatusWordRule& rule : rules) {
    if (rule.sw == sw) return rule.rv;
  }
  return fallback;
}

CK_RV MapPinStatusWord(uint16_t sw, PinRole role, PinCommand command, CK_FLAGS* flags) {
  const PinBits bits = BitsOf(role);
  const CK_FLAGS all = bits.countLow | bits.finalTry | bits.locked;
  if (sw == kSwSuccess) {
    Update(flags, 0, all);
    return CKR_OK;
  }
  if (sw == kSwPinBlocked || sw == kSwWrongPin) {
    Update(flags, bits.locked, bits.countLow | bits.finalTry);
    // A change that used up the last try reports the old PIN as wrong.
    return sw == kSwWrongPin && command == PinCommand::kChange ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
  }
  // The mask drops the count: 63C3 becomes 63C0 and passes, 6982 becomes 6980 and ends here with
  // the flags unchanged.
  if ((sw & kSwWrongPinMask) != kSwWrongPin) return CKR_DEVICE_ERROR;
  if (sw == (kSwWrongPin | 1)) {
    Update(flags, bits.countLow | bits.finalTry, bits.locked);
    return CKR_PIN_INCORRECT;
  }
  // Two or more tries left is not a final try, whatever an earlier answer said.
  Update(flags, bits.countLow, bits.locked | bits.finalTry);
  return CKR_PIN_INCORRECT;
}

void UpdatePinBitsFromTries(CK_FLAGS* flags, unsigned left, unsigned maximum, PinRole role) {
  const PinBits bits = BitsOf(role);
  if (left == 0) {
    Update(flags, bits.locked, bits.countLow | bits.finalTry);
  } else if (left == maximum) {
    // Tested before the single try: a PIN with a maximum of 1 and one try left counts as untouched
    // and gets no FINAL_TRY.
    Update(flags, 0, bits.countLow | bits.finalTry | bits.locked);
  } else if (left == 1) {
    Update(flags, bits.finalTry, 0);
  } else {
    Update(flags, bits.countLow, 0);
  }
}
