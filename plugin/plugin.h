#pragma once

#include "npapi/NpRuntime.h"

// One plug-in instance: the browser's instance record and the scriptable object the
// page talks to. The constructor stores the plug-in in the instance's pdata.
class CPlugin {
 public:
  explicit CPlugin(NPP instance);
  // Gives back the plug-in's own reference to the scriptable object.
  ~CPlugin();
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;

  void shut();
  int16_t handleEvent(void* event);
  bool isInitialized() const { return initialized_; }
  // The scriptable object, made on the first request; every call adds the reference
  // that goes to the browser. Null when it cannot be made or set up.
  NPObject* GetScriptableObject();

 private:
  NPP instance_;
  NPObject* scriptable_ = nullptr;
  bool initialized_ = false;
};
