// Stand-ins for the bank token's PIN, key, information, file and formatting commands,
// which are not built yet: each refuses without sending anything.
#include "tokens/CTokenh5kPlov.h"

// The refusals here leave their parameters unnamed, so no argument is checked or read and no
// output is written: a null pointer gets the same code as a good one, and a caller must not use
// its buffer unless the result is CKR_OK.
CK_RV CTokenh5kPlov::GetSerialNumber(unsigned char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenh5kPlov::FormatToken(FormatTokenParams*, QmfsHeader*, int) { return CKR_FUNCTION_NOT_SUPPORTED; }
// The uint16_t behind the last pointer keeps whatever the caller put there, so it means something
// only after a successful result; the one in ChangePin behaves the same way.
CK_RV CTokenh5kPlov::VerifyPin(bool, CK_ULONG, const unsigned char*, unsigned long, uint16_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::InitPin(const std::vector<unsigned char>*, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::ChangePin(CK_ULONG, const unsigned char*, unsigned long, const unsigned char*, unsigned long,
                               uint16_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::GetPinStatus(PinStatusRecord*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenh5kPlov::ReadPinInfo(int, unsigned char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
// The uint8_t result has no room for a status beside the count. CKR_FUNCTION_NOT_SUPPORTED is 0x54
// and would read as 84 containers, so the answer is 0, which a caller can't tell from a token
// holding none.
uint8_t CTokenh5kPlov::GetContainerCount(CK_ULONG) { return 0; }
uint8_t CTokenh5kPlov::CountKeyPairs() { return 0; }
// The length behind the last pointer isn't set, not even to 0, so a call that only asks for the
// needed size fails like the generation itself.
CK_RV CTokenh5kPlov::GenerateRsaKeyPair(unsigned long, uint8_t, unsigned long, const unsigned char*, unsigned long,
                                        unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::WriteRsaPublicKey(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                                       unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::ReservedRsaKeyOp(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// No key part is copied on the way to the refusal, so there is nothing to wipe here; the caller's
// buffers remain its own to clear.
CK_RV CTokenh5kPlov::ImportRsaPrivateKey(unsigned long, const unsigned char*, unsigned long, unsigned long,
                                         const unsigned char*, const unsigned char*, const unsigned char*,
                                         const unsigned char*, const unsigned char*, const unsigned char*,
                                         const unsigned char*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// The mechanism isn't looked at: an unknown one also gets CKR_FUNCTION_NOT_SUPPORTED, not
// CKR_MECHANISM_INVALID.
CK_RV CTokenh5kPlov::Sign(CK_MECHANISM*, unsigned long, unsigned long, const unsigned char*, unsigned long,
                          unsigned char*, unsigned long*, bool) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::RsaDecrypt(unsigned long, const unsigned char*, unsigned long, unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::ReadRsaPublicKey(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*,
                                      int) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::GenerateSm2KeyPair(unsigned long, uint8_t, unsigned long, unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::ReadSm2PublicKey(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// This refusal is no verdict: CKR_SIGNATURE_INVALID would claim that the signature had been
// checked and found wrong.
CK_RV CTokenh5kPlov::VerifySignature(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                                     unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::WriteSm2PublicKey(unsigned long, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::WriteSm2PrivateKey(unsigned long, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::Sm2Encrypt(unsigned long, const unsigned char*, const unsigned char*, unsigned long,
                                unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::Sm2Decrypt(unsigned long, const unsigned char*, unsigned long, unsigned char*, unsigned long*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::GetModelName(char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenh5kPlov::GetFirmwareVersion(unsigned char*, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::GetCustomerCode(int*) { return CKR_FUNCTION_NOT_SUPPORTED; }
// There is no output for the number of bytes read, so the result alone tells whether the buffer
// was filled.
CK_RV CTokenh5kPlov::ReadBinary(uint16_t, unsigned char*, unsigned long, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::UpdateBinary(uint16_t, unsigned long, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenh5kPlov::GetFileSize(uint16_t, unsigned long*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenh5kPlov::SelectFile(uint16_t) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenh5kPlov::EraseFileSystem(const unsigned char*, unsigned long) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenh5kPlov::PutVendorData(const unsigned char*, const unsigned char*, unsigned long) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Here too the return type can't carry a status: any index, negative ones included, gives 0xFFFF,
// the top uint16_t value. Passing it on to SelectFile ends in that method's refusal.
uint16_t CTokenh5kPlov::GetFileId(int) { return 0xFFFF; }
