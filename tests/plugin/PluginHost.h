#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "npapi/NpFunctions.h"

namespace talmor::test {

// What a page's script gets back from one call on a scriptable object.
struct ScriptCall {
  bool ok = false;                           // what the object's invoke answered
  NPVariantType type = NPVariantType_Void;   // the result's type
  std::string text;                          // a string result
};

// A browser as far as a plug-in can tell: loads the plug-in with dlopen, hands it a
// function table of its own (memory, identifiers, objects with reference counts, script
// exceptions, the page origin of each instance), creates instances and drives their
// scriptable objects as a page's script would. One host at a time per process: the
// browser's functions are plain C functions and find the host through a static.
class PluginHost {
 public:
  // The interface version the host speaks: major 0, minor 27.
  static constexpr uint16_t kVersion = 0x001B;

  explicit PluginHost(const std::string& pluginPath);
  // Destroys the instances still open, shuts the plug-in down and closes it.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool Loaded() const { return library_ != nullptr; }
  void* Symbol(const char* name) const;

  // The browser's table as the host hands it over (tests change its version or entries).
  NPNetscapeFuncs& BrowserTable() { return browser_; }
  NPPluginFuncs& PluginTable() { return plugin_; }
  NPError Initialize();  // NP_Initialize with BrowserTable()
  NPError GetEntryPoints();
  // Both, as a browser starts a plug-in; true when both answered 0.
  bool Start();

  // A new instance on a page of this origin (empty: the browser reports no origin).
  NPP NewInstance(const std::string& origin);
  // NPP_Destroy, then the page lets go of the scriptable objects it was given.
  NPError DestroyInstance(NPP instance);
  // NPP_GetValue for the scriptable object; the reference is the page's.
  NPObject* ScriptableObject(NPP instance);

  ScriptCall Call(NPObject* object, const char* method, uint32_t argCount = 0);
  ScriptCall CallDefault(NPObject* object);
  bool HasMethod(NPObject* object, const char* method);
  bool HasProperty(NPObject* object, const char* name);
  bool GetProperty(NPObject* object, const char* name);

  // Script exceptions raised since the last call, oldest first.
  std::vector<std::string> TakeExceptions();
  int ObjectsCreated() const { return created_; }
  int Retains() const { return retains_; }
  int LiveObjects() const { return static_cast<int>(live_.size()); }
  // How often the plug-in reached a browser entry by name ("geturlnotify", "uagent" ...).
  int EntryCalls(const std::string& entry) const;

 private:
  struct Instance {
    NPP_t npp{};
    std::string origin;
    std::vector<NPObject*> pageReferences;
  };

  static PluginHost& Current();
  NPIdentifier StringIdentifier(const std::string& name);
  static void FillBrowserTable(NPNetscapeFuncs* table);
  ScriptCall TakeResult(bool ok, NPVariant* result);

  // The browser's entries.
  static void* MemAlloc(uint32_t size);
  static void MemFree(void* ptr);
  static const char* UserAgent(NPP instance);
  static NPError GetURLNotify(NPP, const char*, const char*, void*);
  static NPError PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*);
  static NPError NewStream(NPP, NPMIMEType, const char*, NPStream**);
  static int32_t Write(NPP, NPStream*, int32_t, void*);
  static NPError DestroyStream(NPP, NPStream*, NPReason);
  static NPError GetValue(NPP instance, NPNVariable variable, void* value);
  static NPIdentifier GetStringIdentifier(const NPUTF8* name);
  static NPIdentifier GetIntIdentifier(int32_t id);
  static bool IdentifierIsString(NPIdentifier identifier);
  static NPObject* CreateObject(NPP npp, NPClass* aClass);
  static NPObject* RetainObject(NPObject* object);
  static void ReleaseObject(NPObject* object);
  static void ReleaseVariantValue(NPVariant* variant);
  static void SetException(NPObject* object, const NPUTF8* message);

  static PluginHost* current_;

  void* library_ = nullptr;
  NPNetscapeFuncs browser_{};
  NPPluginFuncs plugin_{};
  std::list<Instance> instances_;
  std::map<std::string, std::unique_ptr<std::string>> strings_;
  std::map<int32_t, std::unique_ptr<int32_t>> integers_;
  std::set<NPObject*> live_;
  std::vector<std::string> exceptions_;
  std::map<std::string, int> entryCalls_;
  int created_ = 0;
  int retains_ = 0;
};

}  // namespace talmor::test
