#pragma once

#include "npapi/NpRuntime.h"

// The generic scriptable object: adapts the browser's NPClass callbacks to virtual
// methods. The browser sees only the NPObject inside; FromNPObject finds the object
// again from it.
class CScriptablePluginObjectBase {
 public:
  explicit CScriptablePluginObjectBase(NPP npp);
  virtual ~CScriptablePluginObjectBase() = 0;
  CScriptablePluginObjectBase(const CScriptablePluginObjectBase&) = delete;
  CScriptablePluginObjectBase& operator=(const CScriptablePluginObjectBase&) = delete;

  virtual void Invalidate();
  virtual bool HasMethod(NPIdentifier name);
  virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
  virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);
  virtual bool HasProperty(NPIdentifier name);
  virtual bool GetProperty(NPIdentifier name, NPVariant* result);
  virtual bool SetProperty(NPIdentifier name, const NPVariant* value);
  virtual bool RemoveProperty(NPIdentifier name);
  virtual bool Enumerate(NPIdentifier** identifier, uint32_t* count);
  virtual bool Construct(const NPVariant* args, uint32_t argCount, NPVariant* result);

  NPObject* GetNPObject() { return &browserSide_.object; }
  NPP GetInstance() const { return npp_; }
  static CScriptablePluginObjectBase* FromNPObject(NPObject* npobj);

  // The NPClass callbacks: each finds the object and calls its virtual of that name.
  static void _Deallocate(NPObject* npobj);
  static void _Invalidate(NPObject* npobj);
  static bool _HasMethod(NPObject* npobj, NPIdentifier name);
  static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                      NPVariant* result);
  static bool _InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
  static bool _HasProperty(NPObject* npobj, NPIdentifier name);
  static bool _GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result);
  static bool _SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value);
  static bool _RemoveProperty(NPObject* npobj, NPIdentifier name);
  static bool _Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count);
  static bool _Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

 protected:
  NPP npp_;

 private:
  // The NPObject first, then the way back to its owner: the browser's pointer to the
  // NPObject is a pointer to this record.
  struct BrowserSide {
    NPObject object;
    CScriptablePluginObjectBase* owner;
  };
  BrowserSide browserSide_;
};
