/*
 * Turns a key into its display text by searching a constant table from the top. Some texts hold %1
 * or %2; they are returned unfilled, and the caller puts the values in with QString::arg.
 */
#include "QMStrings.h"

#include <cstring>

namespace {

// Both pointers refer to string literals, which live as long as the program, so nothing is copied
// or freed.
struct Entry {
  const char* key;
  const char* text;
};

// Keys that are names rather than sentences get a text of their own; the result texts
// are their own keys.
constexpr Entry kEnglish[] = {
    {"App Title", "TALMORTools"},
    {"Refresh", "Refresh"},
    {"ShowCert", "Show Certificate"},
    {"ChangePassword", "Change Password"},
    {"ChangeName", "Change Name"},
    {"Cert", "Certificates"},
    {"USBKEY", "USB Key"},
    {"CERTIFICATE", "Certificate"},
    {"Show Cert Title", "TALMORTools - Certificate"},
    {"Close", "Close"},
    {"Show Certificate Infomation", "Certificate Information"},
    {"IssuerName", "Issuer:"},
    {"SubjectName", "Subject:"},
    {"Useful life", "Valid:"},
    {"show useful", "%1 to %2"},
    {"ChangePassword Title", "Change USB Key Password"},
    {"ChangePassword Description", "The password has 6 to 12 letters and digits."},
    {"Enter Old Password", "Old password:"},
    {"Enter New Password", "New password:"},
    {"Re-Enter New Password", "New password again:"},
    {"ChangeName Title", "New name of the USB Key (4 to 32 characters):"},
    {"NeedClickButton Title", "Press the Button on the USB Key"},
    {"verifyPinNeedClickButton2", "Press the button on the USB Key to confirm your password."},
    {"verifyPinNeedClickButton", "Press the button on the USB Key once more to confirm your password."},
    {"changePasswordNeedClickButton", "Press the button on the USB Key to confirm the new password."},
    {"USBKey Locked.", "The USB Key is locked."},
    {"USBKey Locked Help",
     "Its password was entered wrongly too many times and takes no more tries. Only the bank that issued the USB "
     "Key can unlock it: take it to your bank."},
    {"USB Key: %1", "USB Key: %1"},
    {"Unnamed USB Key %1", "%1 (no name)"},
    {"Unnamed USB Key in slot %1", "Slot %1 (no name)"},
    {"Certificate %1", "Certificate %1"},
    {"Password Too Long", "A password has at most %1 letters and digits."},
    {"ChangeName TooLong", "This name takes %1 bytes; the USB Key holds at most %2 (10 Chinese characters)."},
};

}  // namespace

// For "Password Too Long" the result still holds %1; with a maximum of 12 the caller's arg turns
// it into "A password has at most 12 letters and digits."
QString QMLocalized(const char* key) {
  for (const Entry& entry : kEnglish) {
    // The match is exact in case, spacing and spelling, so a key has to change here and at its
    // callers together.
    if (std::strcmp(entry.key, key) == 0) return QString::fromUtf8(entry.text);
  }
  // A key that misses its entry shows up unchanged: "USBKey Locked" without the full stop would
  // appear as those words, not as "The USB Key is locked."
  return QString::fromUtf8(key);
}
