/*
 * Reads a token's serial number through a PKCS#11 module and returns it to the page as text.
 * brGetSN drives the work in a fixed order: argument count, page origin, module load, slot list,
 * token info. Failures are recorded in a CErrorHolder, which raises them as a script exception
 * when it goes out of scope. The module is shared by the process, while the slot list is cached in
 * each object.
 */
#include "Unix32DraxImpl.h"

#include <cstring>

#include "OriginAllowList.h"
#include "Utilities.h"
#include "npn_gate.h"
#include "platform/CompanionPaths.h"
#include "platform/ModuleLibrary.h"

namespace {

// Goes with each SetErrCode call as the file name; the line numbers beside it are fixed literals
// and do not follow edits to this code.
constexpr const char* kFile = "Unix32DraxImpl";
// The error code of a page whose origin may not read the serial number.
constexpr uint32_t kPageRefused = NPERR_INVALID_URL;

// The module, shared by every instance of the process; a destroyed implementation
// finalises and closes it.
ModuleLibrary& SharedModule() { return ModuleLibrary::ProcessWide(); }

}  // namespace

CUnix32DraxImpl::CUnix32DraxImpl(NPObject* owner, NPP instance) : CDraxRootBase(owner, instance) {}

CUnix32DraxImpl::~CUnix32DraxImpl() { SharedModule().Unload(); }

// Loads nothing and ignores the path; the module is loaded by brGetSN, after the origin check.
int CUnix32DraxImpl::Init(const char*) { return 0; }

// Leaves the module alone; unloading belongs to the destructor.
int CUnix32DraxImpl::Release() { return 0; }

int CUnix32DraxImpl::LoadP11(const char* path) {
  ModuleLibrary& module = SharedModule();
  // With the module already loaded, the path is not looked at, not even for null.
  if (module.Loaded()) return 0;
  CErrorHolder holder(owner_);
  // At least five characters are needed: "a.so" has four and is refused, "ab.so" passes.
  if (path == nullptr || std::strlen(path) <= 4) {
    holder.SetErrCode(NPERR_INVALID_PARAM, "CUnix32DraxImpl::Drax_GetAllCertDN : param err", 72, kFile);
    return NPERR_INVALID_PARAM;
  }
  // A failed step keeps nothing loaded: the next call starts again from dlopen.
  switch (module.Load(path, true)) {
    case ModuleLibrary::Step::kReady:
      return 0;
    case ModuleLibrary::Step::kOpen:
      holder.SetErrCode(NPERR_FILE_NOT_FOUND, "Load p11 lib err!", 80, kFile);
      return NPERR_FILE_NOT_FOUND;
    case ModuleLibrary::Step::kSymbol:
      holder.SetErrCode(NPERR_MODULE_LOAD_FAILED_ERROR, "find p11 lib symbol err!", 92, kFile);
      return NPERR_MODULE_LOAD_FAILED_ERROR;
    case ModuleLibrary::Step::kFunctionList: {
      holder.SetErrCode(NPERR_MODULE_LOAD_FAILED_ERROR, "pC_GetFunctionList err!", 100, kFile);
      // Keeps the low 16 bits of the module's result, but never returns 0, which would read as
      // success: 0x80000000 has low bits 0 and becomes 4, while 5 stays 5.
      const int low = static_cast<int>(module.LastResult() & 0xFFFF);
      return low != 0 ? low : NPERR_MODULE_LOAD_FAILED_ERROR;
    }
    case ModuleLibrary::Step::kInitialize:
      holder.SetErrCode(NPERR_MODULE_LOAD_FAILED_ERROR, "C_Initialize err!", 107, kFile);
      return 6;
  }
  return NPERR_GENERIC_ERROR;
}

// The caller gets a buffer from NPN_MemAlloc, or nullptr on failure. The holder lives to the end
// of the call, so its exception is raised on the way out.
char* CUnix32DraxImpl::brGetSN(uint32_t argCount, const NPVariant*) {
  CErrorHolder holder(owner_);
  if (argCount != 0) {
    holder.SetErrCode(NPERR_INVALID_PARAM, "CUnix32DraxImpl::Drax_SignMessageDetached: Wrong number of parameters",
                      132, kFile);
    return nullptr;
  }
  if (!PageAllowed(holder)) return nullptr;
  if (LoadP11(talmor::companion::ModulePath()) != 0) {
    // LoadP11's own holder has already raised its exception by now; this one follows on return.
    holder.SetErrCode(NPERR_INVALID_PARAM, "CUnix32DraxImpl load p11 lib err", 140, kFile);
    return nullptr;
  }
  CK_FUNCTION_LIST* p11 = SharedModule().Functions();
  // Zeroed, so that SerialOf gives an empty text when no token was read.
  CK_TOKEN_INFO info{};
  if (slots_.empty()) {
    // PKCS#11 is asked twice: a null list yields the count, then a list of that size is filled.
    // CK_TRUE limits both to slots with a token present.
    CK_ULONG count = 0;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK || count == 0) {
      // No token is no failure (code 0, no exception): the page gets "".
      holder.SetErrCode(static_cast<uint32_t>(rv), "C_GetSlotList invoke err", 152, kFile);
      return SerialOf(info);
    }
    std::vector<CK_SLOT_ID> list(count);
    rv = p11->C_GetSlotList(CK_TRUE, list.data(), &count);
    if (rv != CKR_OK || count == 0) {
      holder.SetErrCode(static_cast<uint32_t>(rv), "C_GetSlotList invoke err", 170, kFile);
      return nullptr;
    }
    // The second call may report fewer slots than the first; the surplus zero entries must not be
    // taken for slot IDs.
    list.resize(count);
    slots_ = std::move(list);
  }
  const CK_RV rv = p11->C_GetTokenInfo(slots_.front(), &info);
  if (rv != CKR_OK) {
    holder.SetErrCode(static_cast<uint32_t>(rv), "C_GetTokenInfo invoke err", 182, kFile);
    slots_.clear();  // the next call enumerates again
    return nullptr;
  }
  return SerialOf(info);
}

// Records a refusal in the caller's holder, so the exception is raised when brGetSN returns. The
// list is built anew on each call.
bool CUnix32DraxImpl::PageAllowed(CErrorHolder& holder) const {
  const OriginAllowList allowed = OriginAllowList::FromSettings(talmor::companion::SettingsPath());
  if (allowed.Allows(PageOrigin())) return true;
  holder.SetErrCode(kPageRefused, "CUnix32DraxImpl::brGetSN: page origin not allowed", 136, kFile);
  return false;
}

// The origin the browser reports for the instance's page; empty when it reports none.
std::string CUnix32DraxImpl::PageOrigin() const {
  char* origin = nullptr;
  if (NPN_GetValue(instance_, NPNVdocumentOrigin, &origin) != NPERR_NO_ERROR || origin == nullptr) return {};
  std::string text(origin);
  NPN_MemFree(origin);
  return text;
}

// The 16 bytes of the serial number and a terminating zero, in browser memory.
char* CUnix32DraxImpl::SerialOf(const CK_TOKEN_INFO& info) const {
  // PKCS#11 pads this field with blanks and does not terminate it, hence 16 + 1 = 17 bytes; the
  // blanks stay in the text.
  constexpr size_t kSerialLength = sizeof info.serialNumber;
  auto* text = static_cast<char*>(NPN_MemAlloc(kSerialLength + 1));
  if (text == nullptr) return nullptr;
  std::memset(text, 0, kSerialLength + 1);
  std::memcpy(text, info.serialNumber, kSerialLength);
  return text;
}

std::string CUnix32DraxImpl::NPVariantToNPUTF8(const NPVariant* variant) {
  if (variant == nullptr || variant->type != NPVariantType_String) return {};
  const NPString& s = variant->value.stringValue;
  if (s.UTF8Characters == nullptr) return {};
  // Copies by length, since an NPString need not end in a zero.
  return std::string(s.UTF8Characters, s.UTF8Length);
}
