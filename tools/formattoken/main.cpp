// talmor-format: formats the first token the module finds (or the one whose serial number
// is given) with the module's own file system, through the vendor interface
// (E_GetAuxFunctionList, entry E_FormatToken), as a management client would. Used by the
// demo to prepare a blank simulated card.
//
//   talmor-format --module PATH --label TEXT --so-pin PIN --user-pin PIN [--serial HEX16]
//
// PINs are read from the options as given; use it only with throw-away demo values.

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <thread>
#include <vector>

#include "core/FormatTokenParams.h"
#include "core/VendorInterface.h"

namespace {

struct Options {
  std::string module, label, soPin, userPin, serial;
  bool haveLabel = false;  // an empty label is a label too: the token shows it blank
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--module") {
      o->module = value;
    } else if (name == "--label") {
      o->label = value;
      o->haveLabel = true;
    } else if (name == "--so-pin") {
      o->soPin = value;
    } else if (name == "--user-pin") {
      o->userPin = value;
    } else if (name == "--serial") {
      o->serial = value;
    } else {
      return false;
    }
  }
  return !o->module.empty() && o->haveLabel && !o->soPin.empty() && !o->userPin.empty();
}

void PutPointer(FormatTokenParams* p, size_t offset, const char* text) { std::memcpy(p->bytes + offset, &text, sizeof text); }

// The block's numbers are little-endian, the host's order.
void PutU32(FormatTokenParams* p, size_t offset, uint32_t value) { std::memcpy(p->bytes + offset, &value, sizeof value); }

// A block that asks for the module's own file system on a card that has none yet:
// version 1.1 (its fields are taken as given), store type 0x20001.
FormatTokenParams MakeBlock(const Options& o) {
  FormatTokenParams p{};
  p.bytes[FormatTokenParams::kVersion] = 0x01;
  p.bytes[FormatTokenParams::kVersion + 1] = 0x01;
  PutPointer(&p, FormatTokenParams::kLabelPointer, o.label.c_str());
  PutPointer(&p, FormatTokenParams::kSoPinPointer, o.soPin.c_str());
  PutPointer(&p, FormatTokenParams::kUserPinPointer, o.userPin.c_str());
  p.bytes[FormatTokenParams::kSoPinTries] = 10;
  p.bytes[FormatTokenParams::kUserPinTries] = 6;
  p.bytes[FormatTokenParams::kRsaKeyPositions] = 2;
  p.bytes[FormatTokenParams::kSm2KeyPositions] = 2;
  PutU32(&p, FormatTokenParams::kPublicAreaSize, 0x6000);
  PutU32(&p, FormatTokenParams::kPrivateAreaSize, 0x2000);
  PutU32(&p, FormatTokenParams::kStoreType, 0x20001);
  return p;
}

// The serial number a token reports through the vendor list, as 16 hexadecimal digits.
std::string SerialOf(_AUX_FUNC_LIST* aux, CK_SLOT_ID slot) {
  TokenStatusRecord record{};
  if (aux->E_GetTokenStatus(slot, &record) != CKR_OK) return {};
  char text[2 * sizeof record.serial + 1] = {};
  for (size_t i = 0; i < sizeof record.serial; ++i) std::snprintf(text + 2 * i, 3, "%02X", record.serial[i]);
  return text;
}

int Fail(const char* what, CK_RV rv) {
  std::fprintf(stderr, "talmor-format: %s failed: 0x%lx\n", what, static_cast<unsigned long>(rv));
  return 1;
}

// The slots with a token that have the serial number (any serial when empty). A card put
// in just before is listed once the module's monitor has recognised it, within about a
// second (longer on a busy machine): it is waited for a while.
CK_RV FindSlots(CK_FUNCTION_LIST* p11, _AUX_FUNC_LIST* aux, const std::string& serial, std::vector<CK_SLOT_ID>* found) {
  constexpr int kLooks = 50;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CK_ULONG count = 0;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count > 0) rv = p11->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) return rv;
    slots.resize(count);
    found->clear();
    for (CK_SLOT_ID slot : slots) {
      if (serial.empty() || strcasecmp(SerialOf(aux, slot).c_str(), serial.c_str()) == 0) found->push_back(slot);
    }
    if (!found->empty()) return CKR_OK;
  }
  return CKR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: talmor-format --module PATH --label TEXT --so-pin PIN --user-pin PIN [--serial HEX16]\n");
    return 2;
  }
  void* library = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "talmor-format: %s\n", dlerror());
    return 1;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(library, "E_GetAuxFunctionList"));
  CK_FUNCTION_LIST* p11 = nullptr;
  _AUX_FUNC_LIST* aux = nullptr;
  if (getList == nullptr || getAux == nullptr || getList(&p11) != CKR_OK || getAux(&aux) != CKR_OK) {
    std::fprintf(stderr, "talmor-format: %s is not the token module\n", options.module.c_str());
    return 1;
  }
  CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK) return Fail("C_Initialize", rv);
  std::vector<CK_SLOT_ID> slots;
  rv = FindSlots(p11, aux, options.serial, &slots);
  if (rv != CKR_OK) return Fail("C_GetSlotList", rv);
  if (slots.empty()) {
    p11->C_Finalize(nullptr);
    if (options.serial.empty()) {
      std::fprintf(stderr, "talmor-format: no token found\n");
    } else {
      std::fprintf(stderr, "talmor-format: no token with the serial number %s\n", options.serial.c_str());
    }
    return 1;
  }
  const CK_SLOT_ID slot = slots.front();
  FormatTokenParams block = MakeBlock(options);
  rv = aux->E_FormatToken(slot, &block);
  p11->C_Finalize(nullptr);
  if (rv != CKR_OK) return Fail("E_FormatToken", rv);
  std::printf("formatted the token in slot %lu as \"%s\"\n", static_cast<unsigned long>(slot), options.label.c_str());
  return 0;
}
