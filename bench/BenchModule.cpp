/*
 * Loads a PKCS#11 module at run time and keeps it ready for timing, with its function list, slot
 * and session held for the whole process. The constructor's order matters because each step uses
 * what an earlier one stored: the library gives the function list, the initialized module gives
 * the slot, and the slot is formatted if needed before a session opens and logs in. A failed step
 * throws, so a caller never gets a half-prepared module.
 */
#include "BenchModule.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/FormatTokenParams.h"

namespace bench {

void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: 0x" + std::to_string(rv));
}

namespace {

CK_UTF8CHAR* Text(const char* text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text)); }

}  // namespace

BenchModule& BenchModule::Get() {
  // If the constructor throws, the static stays unconstructed and the next call runs it again.
  static BenchModule module;
  return module;
}

BenchModule::BenchModule() {
  const char* path = std::getenv("TALMOR_MODULE");
  // RTLD_NOW resolves every symbol here, so an unresolved one fails the load and not a later call.
  library_ = dlopen(path != nullptr ? path : TALMOR_BENCH_MODULE, RTLD_NOW);
  if (library_ == nullptr) throw std::runtime_error(dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
  if (getList == nullptr) throw std::runtime_error("not a PKCS#11 module");
  Check(getList(&p11_), "C_GetFunctionList");
  Check(p11_->C_Initialize(nullptr), "C_Initialize");
  slot_ = FindToken();
  FormatWhenBlank();
  Check(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
        "C_OpenSession");
  Login();
}

// C_Initialize returns once the slots show the cards in the readers.
CK_SLOT_ID BenchModule::FindToken() {
  CK_SLOT_ID slots[8];
  // On input count is the room in slots, on output the number filled; more than 8 slots with
  // tokens makes the call fail, and Check throws.
  CK_ULONG count = 8;
  Check(p11_->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  if (count == 0) throw std::runtime_error("no token in any slot");
  return slots[0];
}

void BenchModule::FormatWhenBlank() {
  CK_TOKEN_INFO info{};
  // Only a successful query with the flag set skips formatting; a failed query goes on to format
  // too.
  if (p11_->C_GetTokenInfo(slot_, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) return;
  using GetAux = CK_RV (*)(void**);
  auto getAux = reinterpret_cast<GetAux>(dlsym(library_, "E_GetAuxFunctionList"));
  if (getAux == nullptr) throw std::runtime_error("the module has no vendor list");
  void* table = nullptr;
  Check(getAux(&table), "E_GetAuxFunctionList");
  // A two-byte version, then the entries; the first formats a token.
  using FormatToken = CK_RV (*)(CK_SLOT_ID, const unsigned char*);
  FormatToken format = nullptr;
  // Offset 2 is not aligned for a pointer, so the entry is copied out bytewise.
  std::memcpy(&format, static_cast<unsigned char*>(table) + 2, sizeof format);
  FormatTokenParams params{};
  params.bytes[FormatTokenParams::kVersion] = 0x01;
  params.bytes[FormatTokenParams::kVersion + 1] = 0x01;
  const char* label = "bench";
  const char* so = kSoPin;
  const char* user = kUserPin;
  // The block carries the strings' addresses, not their characters, so the strings must stay alive
  // until format returns.
  std::memcpy(params.bytes + FormatTokenParams::kLabelPointer, &label, sizeof label);
  std::memcpy(params.bytes + FormatTokenParams::kSoPinPointer, &so, sizeof so);
  std::memcpy(params.bytes + FormatTokenParams::kUserPinPointer, &user, sizeof user);
  params.bytes[FormatTokenParams::kSoPinTries] = 10;
  params.bytes[FormatTokenParams::kUserPinTries] = 6;
  params.bytes[FormatTokenParams::kRsaKeyPositions] = 2;
  params.bytes[FormatTokenParams::kSm2KeyPositions] = 1;
  params.bytes[FormatTokenParams::kPublicAreaSize + 1] = 0x20;  // 0x2000, little-endian
  params.bytes[FormatTokenParams::kPrivateAreaSize + 1] = 0x10;  // 0x1000
  params.bytes[FormatTokenParams::kStoreType] = 0x01;            // 0x20001, little-endian
  params.bytes[FormatTokenParams::kStoreType + 2] = 0x02;
  Check(format(slot_, params.bytes), "E_FormatToken");
}

// Logging in twice without a Logout between makes C_Login fail, and Check throws.
void BenchModule::Login() { Check(p11_->C_Login(session_, CKU_USER, Text(kUserPin), std::strlen(kUserPin)), "C_Login"); }

void BenchModule::Logout() { Check(p11_->C_Logout(session_), "C_Logout"); }

}  // namespace bench
