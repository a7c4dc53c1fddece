/*
 * Presents an object with one callable method, brGetSN, to page scripts through the NPAPI class
 * table. The browser creates the object through the table's allocate entry, but Init must succeed
 * before HasMethod or Invoke can accept the name, since both depend on impl_. Invoke passes the
 * call on to the implementation and wraps the returned string as the script result.
 */
#include "ScriptableDraxCertKitNp.h"

#include <cstring>
#include <new>

#include "DraxImplFactory.h"
#include "Utilities.h"
#include "npn_gate.h"

namespace {

constexpr const char* kDefaultReturn = "default method return val";

// Stores the pointer without copying, so text must be zero-terminated browser memory that the
// result may take over.
void SetString(NPVariant* result, NPUTF8* text) {
  result->type = NPVariantType_String;
  result->value.stringValue.UTF8Characters = text;
  result->value.stringValue.UTF8Length = static_cast<uint32_t>(std::strlen(text));
}

}  // namespace

// The entries are matched by position, so their order must stay that of the NPClass structure.
NPClass sCScriptableDraxCertKitNp_NPClass = {
    NP_CLASS_STRUCT_VERSION,
    AllocateCScriptableDraxCertKitNp,
    CScriptablePluginObjectBase::_Deallocate,
    CScriptablePluginObjectBase::_Invalidate,
    CScriptablePluginObjectBase::_HasMethod,
    CScriptablePluginObjectBase::_Invoke,
    CScriptablePluginObjectBase::_InvokeDefault,
    CScriptablePluginObjectBase::_HasProperty,
    CScriptablePluginObjectBase::_GetProperty,
    CScriptablePluginObjectBase::_SetProperty,
    CScriptablePluginObjectBase::_RemoveProperty,
    CScriptablePluginObjectBase::_Enumerate,
    CScriptablePluginObjectBase::_Construct,
};

NPObject* AllocateCScriptableDraxCertKitNp(NPP npp, NPClass*) {
  auto* object = new (std::nothrow) CScriptableDraxCertKitNp(npp);
  return object == nullptr ? nullptr : object->GetNPObject();
}

CScriptableDraxCertKitNp::CScriptableDraxCertKitNp(NPP npp) : CScriptablePluginObjectBase(npp) {}

CScriptableDraxCertKitNp::~CScriptableDraxCertKitNp() = default;

bool CScriptableDraxCertKitNp::Init(const char* path) {
  // A repeated call keeps the implementation already in place and ignores path.
  if (impl_) return true;
  impl_ = CDraxImplFactory::CreateInstance(GetNPObject(), npp_);
  // A null impl_ means the factory could not allocate, which is reported along the same path as a
  // failed Init.
  const int rv = impl_ ? impl_->Init(path) : NPERR_OUT_OF_MEMORY_ERROR;
  if (rv == 0) return true;
  CErrorHolder holder(GetNPObject());
  holder.SetErrCode(rv, kNoMessage, 25, kUtilitiesFile);
  // Dropping the failed implementation makes HasMethod and Invoke refuse, and lets a later Init
  // start afresh.
  impl_.reset();
  return false;
}

bool CScriptableDraxCertKitNp::HasMethod(NPIdentifier name) { return impl_ && impl_->IsNameSupported(name); }

bool CScriptableDraxCertKitNp::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                      NPVariant* result) {
  result->type = NPVariantType_Void;
  // The method takes no arguments; a call with any is refused just like an unknown name or an
  // object without an implementation.
  if (name == nullptr || name != NPN_GetStringIdentifier(CDraxRootBase::BRGETSN) || argCount != 0 || !impl_) {
    CErrorHolder holder(GetNPObject());
    holder.SetErrCode(NPERR_INVALID_PARAM, kNoMessage, 25, kUtilitiesFile);
    return false;
  }
  char* serial = impl_->brGetSN(argCount, args);
  // The error holder is not used here because the implementation has raised its own script
  // exception.
  if (serial == nullptr) {
    result->type = NPVariantType_Null;
    return false;
  }
  // Browser memory: the browser releases it with the result.
  SetString(result, serial);
  return true;
}

bool CScriptableDraxCertKitNp::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result) {
  const size_t length = std::strlen(kDefaultReturn);
  // The browser frees a returned string, so the constant is copied into browser memory, with one
  // more byte for its terminating zero.
  auto* text = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
  if (text == nullptr) return false;
  std::memcpy(text, kDefaultReturn, length + 1);
  SetString(result, text);
  return true;
}

// The object has no properties: all four property calls refuse whatever the name.
bool CScriptableDraxCertKitNp::HasProperty(NPIdentifier) { return false; }
bool CScriptableDraxCertKitNp::GetProperty(NPIdentifier, NPVariant*) { return false; }
bool CScriptableDraxCertKitNp::SetProperty(NPIdentifier, const NPVariant*) { return false; }
bool CScriptableDraxCertKitNp::RemoveProperty(NPIdentifier) { return false; }
