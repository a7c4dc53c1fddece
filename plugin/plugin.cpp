#include "plugin.h"

#include "ScriptableDraxCertKitNp.h"
#include "npn_gate.h"

CPlugin::CPlugin(NPP instance) : instance_(instance) { instance_->pdata = this; }

CPlugin::~CPlugin() {
  if (scriptable_ != nullptr) NPN_ReleaseObject(scriptable_);
  scriptable_ = nullptr;
}

void CPlugin::shut() { initialized_ = false; }

int16_t CPlugin::handleEvent(void*) { return 0; }

NPObject* CPlugin::GetScriptableObject() {
  if (scriptable_ == nullptr) {
    scriptable_ = NPN_CreateObject(instance_, &sCScriptableDraxCertKitNp_NPClass);
    if (scriptable_ == nullptr) return nullptr;
  }
  // Set up before the browser's reference is taken, so a failed set-up hands out (and
  // keeps) no reference.
  auto* object = static_cast<CScriptableDraxCertKitNp*>(CScriptablePluginObjectBase::FromNPObject(scriptable_));
  if (!object->Init(kImplementationPath)) return nullptr;
  NPN_RetainObject(scriptable_);
  return scriptable_;
}
