/*
 * Turns the browser's C callbacks on an NPObject into virtual calls on the C++ object that owns
 * it. Each static callback recovers the owner through FromNPObject and hands its arguments and
 * result on unchanged. The virtuals here are the defaults: apart from Invalidate, which does
 * nothing, they answer false, so a derived class overrides just what it supports. The object's
 * life ends in _Deallocate, not in a delete by its user.
 */
#include "ScriptablePluginObjectBase.h"

// The class pointer and count start empty because NPN_CreateObject sets them once allocate
// returns. The stored this must stay valid, so the object may not move.
CScriptablePluginObjectBase::CScriptablePluginObjectBase(NPP npp) : npp_(npp), browserSide_{{nullptr, 0}, this} {}

// Pure virtual in the class, yet still defined, since every derived destructor calls it.
CScriptablePluginObjectBase::~CScriptablePluginObjectBase() = default;

CScriptablePluginObjectBase* CScriptablePluginObjectBase::FromNPObject(NPObject* npobj) {
  // The cast holds only while the NPObject is the first member of BrowserSide and npobj came from
  // GetNPObject.
  return npobj == nullptr ? nullptr : reinterpret_cast<BrowserSide*>(npobj)->owner;
}

void CScriptablePluginObjectBase::Invalidate() {}
bool CScriptablePluginObjectBase::HasMethod(NPIdentifier) { return false; }
bool CScriptablePluginObjectBase::Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
bool CScriptablePluginObjectBase::InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
bool CScriptablePluginObjectBase::HasProperty(NPIdentifier) { return false; }
bool CScriptablePluginObjectBase::GetProperty(NPIdentifier, NPVariant*) { return false; }
bool CScriptablePluginObjectBase::SetProperty(NPIdentifier, const NPVariant*) { return false; }
bool CScriptablePluginObjectBase::RemoveProperty(NPIdentifier) { return false; }
bool CScriptablePluginObjectBase::Enumerate(NPIdentifier**, uint32_t*) { return false; }
bool CScriptablePluginObjectBase::Construct(const NPVariant*, uint32_t, NPVariant*) { return false; }

// Runs the derived destructor through the virtual one; npobj lies inside the deleted object and is
// dead afterwards.
void CScriptablePluginObjectBase::_Deallocate(NPObject* npobj) { delete FromNPObject(npobj); }

// From here on the callbacks use the owner unchecked, so npobj must not be null.
void CScriptablePluginObjectBase::_Invalidate(NPObject* npobj) { FromNPObject(npobj)->Invalidate(); }

bool CScriptablePluginObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name) {
  return FromNPObject(npobj)->HasMethod(name);
}

bool CScriptablePluginObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                          uint32_t argCount, NPVariant* result) {
  return FromNPObject(npobj)->Invoke(name, args, argCount, result);
}

bool CScriptablePluginObjectBase::_InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                                 NPVariant* result) {
  return FromNPObject(npobj)->InvokeDefault(args, argCount, result);
}

bool CScriptablePluginObjectBase::_HasProperty(NPObject* npobj, NPIdentifier name) {
  return FromNPObject(npobj)->HasProperty(name);
}

bool CScriptablePluginObjectBase::_GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result) {
  return FromNPObject(npobj)->GetProperty(name, result);
}

bool CScriptablePluginObjectBase::_SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value) {
  return FromNPObject(npobj)->SetProperty(name, value);
}

bool CScriptablePluginObjectBase::_RemoveProperty(NPObject* npobj, NPIdentifier name) {
  return FromNPObject(npobj)->RemoveProperty(name);
}

bool CScriptablePluginObjectBase::_Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count) {
  return FromNPObject(npobj)->Enumerate(identifier, count);
}

bool CScriptablePluginObjectBase::_Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                             NPVariant* result) {
  return FromNPObject(npobj)->Construct(args, argCount, result);
}
