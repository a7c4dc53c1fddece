/*
 * Pairs each dialog text's number with its English wording. The number, written in decimal, is the
 * key looked up in the language file's "strings" section, and the wording is the fallback. For
 * texts with %d, the English wording also sets the pattern a translation has to match in
 * FormatText, so changing its placeholders makes existing translations fall back to English. A new
 * entry has to be added to kAll by hand as well.
 */
#pragma once

// The ids of every text the dialog windows show, with the built-in English text that
// stands when no language file gives one. Placeholders (%d) are filled after the lookup.
namespace xcask::strings {

// english points at a string literal, so an entry can be copied freely and owns nothing.
struct StringId {
  int id;
  const char* english;
};

// The numbers have gaps and need no order, but each must stay unique and unchanged, or the
// translations stored under it are no longer found.
inline constexpr StringId kOk{1, "OK"};
inline constexpr StringId kCancel{2, "Cancel"};
inline constexpr StringId kChangePinTitle{140, "DEZ-Evuvid password"};
inline constexpr StringId kVerifyPrompt{1010, "Verify your DEZ-Evuvid password now:"};
inline constexpr StringId kVerifyPinLabel{1011, "DEZ-Evuvid password:"};
// Same English as kChangeNewPinLabel under another number, so a translation can word the two
// differently.
inline constexpr StringId kSetNewPinLabel{1013, "New password:"};
inline constexpr StringId kPressConfirmMessage{
    1015, "Please click 'OK' on keyboard of the Internet Banking DEZ-Evuvid,\n otherwise click 'C' to cancel."};
inline constexpr StringId kSoftKeyboardSwitch{2003, "Enable soft keyboard"};
inline constexpr StringId kConfirmLabel{2010, "Confirm:"};
inline constexpr StringId kTransInfoTitle{2013, "Please verify transaction details input."};
inline constexpr StringId kOldPinLabel{2014, "Old password:"};
inline constexpr StringId kChangeNewPinLabel{2015, "New password:"};
inline constexpr StringId kSetPinTitle{2018, "DEZ-Evuvid initialization-Set new password"};
inline constexpr StringId kWaitingMessage{
    2022, "The VOro is in operation now, please wait...\r\n\r\nDO NOT remove the VOro!"};
inline constexpr StringId kVerifyPinTitle{20001, "Verify password"};
// Takes one number, the count of wrong entries: 6 gives "for 6 times".
inline constexpr StringId kPinLocked{
    20002,
    "You have wrongly entered DEZ-Evuvid password for %d times, it is now frozen. Please go to the bank to "
    "reset it."};
// Takes one number, the attempts that remain, not those used.
inline constexpr StringId kPinWrong{
    20003, "Wrong DEZ-Evuvid password you entered, you have %d attempts left. Check and enter again."};
inline constexpr StringId kTransWarning{
    30005,
    "Please check the transaction details on the screen and verify whether the bolded information matches "
    "displayed on the DEZ-Evuvid. If the information does not match, remove the DEZ-Evuvid and terminate the "
    "transaction.\nIf details are correct, press \"OK\" to complete the transaction on the DEZ-Evuvid. If you "
    "do not wish to continue, click \"C\" on DEZ-Evuvid  to cancel."};
inline constexpr StringId kNewPinsDiffer{33014, "Two new DEZ-Evuvid passwords are entered differently, please check"};
inline constexpr StringId kNewPinEqualsOld{
    33015, "New DEZ-Evuvid passwords should not be the same as the old, enter again"};
// Takes two numbers, the lower limit first: 6 and 12 give "6 - 12 characters".
inline constexpr StringId kPinLengthRange{33035, "Enter DEZ-Evuvid password of %d - %d characters"};
// Shown at a PIN field that refused a character outside the keyboard's letters, digits
// and symbols.
inline constexpr StringId kPinCharacters{33040, "Only letters, digits and keyboard symbols are allowed"};

// Every id above, for checks over the whole table.
inline constexpr StringId kAll[] = {
    kOk, kCancel, kChangePinTitle, kVerifyPrompt, kVerifyPinLabel, kSetNewPinLabel, kPressConfirmMessage,
    kSoftKeyboardSwitch, kConfirmLabel, kTransInfoTitle, kOldPinLabel, kChangeNewPinLabel, kSetPinTitle,
    kWaitingMessage, kVerifyPinTitle, kPinLocked, kPinWrong, kTransWarning, kNewPinsDiffer, kNewPinEqualsOld,
    kPinLengthRange, kPinCharacters};

}  // namespace xcask::strings
