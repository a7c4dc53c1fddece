/*
 * Plays the browser for one plug-in library: it loads the library, exchanges function tables with
 * it, then creates instances and calls their scriptable objects. Calls into the plug-in go through
 * plugin_, which GetEntryPoints() has to fill before the first instance is made. Calls back from
 * the plug-in land in static functions that reach the host's state through current_. Objects and
 * strings crossing the border follow reference counts and a malloc/free pair, and the counters let
 * a test check what was called and what is still alive.
 */
#include "plugin/PluginHost.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace talmor::test {

PluginHost* PluginHost::current_ = nullptr;

PluginHost::PluginHost(const std::string& pluginPath) {
  if (current_ != nullptr) throw std::logic_error("one plug-in host at a time");
  current_ = this;
  FillBrowserTable(&browser_);
  plugin_.size = sizeof plugin_;
  // A failed load does not throw: library_ stays null, Symbol() then answers null, and
  // Initialize() and GetEntryPoints() return NPERR_INVALID_PLUGIN_ERROR.
  library_ = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Order matters here. Destroy handlers and class deallocators are code inside the library, so the
// instances go before dlclose. current_ is cleared last because the plug-in may still call browser
// functions while it shuts down.
PluginHost::~PluginHost() {
  while (!instances_.empty()) DestroyInstance(&instances_.front().npp);
  if (library_ != nullptr) {
    if (auto shutdown = reinterpret_cast<NPError (*)()>(Symbol("NP_Shutdown"))) shutdown();
    dlclose(library_);
  }
  current_ = nullptr;
}

// Dereferences without a check, so browser entries that use it may run only while a host exists.
PluginHost& PluginHost::Current() { return *current_; }

void* PluginHost::Symbol(const char* name) const { return library_ ? dlsym(library_, name) : nullptr; }

// Clears the table first, so an entry not assigned below stays null.
void PluginHost::FillBrowserTable(NPNetscapeFuncs* table) {
  *table = NPNetscapeFuncs{};
  table->size = sizeof *table;
  table->version = kVersion;
  table->uagent = UserAgent;
  table->memalloc = MemAlloc;
  table->memfree = MemFree;
  table->geturlnotify = GetURLNotify;
  table->posturlnotify = PostURLNotify;
  table->newstream = NewStream;
  table->write = Write;
  table->destroystream = DestroyStream;
  table->getvalue = GetValue;
  table->getstringidentifier = GetStringIdentifier;
  table->getintidentifier = GetIntIdentifier;
  table->identifierisstring = IdentifierIsString;
  table->createobject = CreateObject;
  table->retainobject = RetainObject;
  table->releaseobject = ReleaseObject;
  table->releasevariantvalue = ReleaseVariantValue;
  table->setexception = SetException;
}

NPError PluginHost::Initialize() {
  auto init = reinterpret_cast<NPError (*)(NPNetscapeFuncs*)>(Symbol("NP_Initialize"));
  return init ? init(&browser_) : NPERR_INVALID_PLUGIN_ERROR;
}

NPError PluginHost::GetEntryPoints() {
  auto entries = reinterpret_cast<NPError (*)(NPPluginFuncs*)>(Symbol("NP_GetEntryPoints"));
  return entries ? entries(&plugin_) : NPERR_INVALID_PLUGIN_ERROR;
}

bool PluginHost::Start() { return Initialize() == NPERR_NO_ERROR && GetEntryPoints() == NPERR_NO_ERROR; }

// The plug-in is given the address of npp inside the list element; std::list keeps that address
// valid while other instances come and go. ndata is set before newp runs, because GetValue() finds
// the origin through it and the plug-in may ask during creation. If newp fails, the element is
// removed and its address is dead.
NPP PluginHost::NewInstance(const std::string& origin) {
  Instance& instance = instances_.emplace_back();
  instance.origin = origin;
  instance.npp.ndata = &instance;
  char mime[] = "application/Harbinger5810TM36128";
  if (plugin_.newp == nullptr || plugin_.newp(mime, &instance.npp, 1, 0, nullptr, nullptr, nullptr) != 0) {
    instances_.pop_back();
    return nullptr;
  }
  return &instance.npp;
}

// The plug-in's handler runs while npp is still in the list. An npp the host does not hold is
// still passed to the plug-in, but nothing is released for it.
NPError PluginHost::DestroyInstance(NPP npp) {
  const NPError rv = plugin_.destroy ? plugin_.destroy(npp, nullptr) : NPERR_GENERIC_ERROR;
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    if (&it->npp != npp) continue;
    // Moved out because erase destroys the vector along with the instance. With a count of 3, one
    // held by the plug-in and two by the page, destroy leaves 2 and the loop below brings it to 0.
    const std::vector<NPObject*> references = std::move(it->pageReferences);
    instances_.erase(it);
    for (NPObject* object : references) ReleaseObject(object);
    break;
  }
  return rv;
}

NPObject* PluginHost::ScriptableObject(NPP npp) {
  NPObject* object = nullptr;
  if (plugin_.getvalue(npp, NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR) return nullptr;
  // Recorded once per request, even for the same object, so two requests lead to two releases. A
  // null object may be recorded too; ReleaseObject() ignores it.
  static_cast<Instance*>(npp->ndata)->pageReferences.push_back(object);
  return object;
}

// Copies type and text before the release, which frees the string and resets the type to void. The
// text is taken by length, as an NPString need not end in a null byte.
ScriptCall PluginHost::TakeResult(bool ok, NPVariant* result) {
  ScriptCall call;
  call.ok = ok;
  call.type = result->type;
  if (result->type == NPVariantType_String) {
    const NPString& s = result->value.stringValue;
    call.text.assign(s.UTF8Characters, s.UTF8Length);
  }
  ReleaseVariantValue(result);
  return call;
}

// Passes argCount void arguments, enough to test how a method reacts to the number of arguments. A
// result type left at Bool shows that invoke never wrote one.
ScriptCall PluginHost::Call(NPObject* object, const char* method, uint32_t argCount) {
  std::vector<NPVariant> args(argCount);
  for (NPVariant& arg : args) arg.type = NPVariantType_Void;
  NPVariant result{};
  result.type = NPVariantType_Bool;  // the object must set it
  const bool ok = object->_class->invoke(object, StringIdentifier(method), args.data(), argCount, &result);
  return TakeResult(ok, &result);
}

ScriptCall PluginHost::CallDefault(NPObject* object) {
  NPVariant result{};
  result.type = NPVariantType_Bool;
  const bool ok = object->_class->invokeDefault(object, nullptr, 0, &result);
  return TakeResult(ok, &result);
}

bool PluginHost::HasMethod(NPObject* object, const char* method) {
  return object->_class->hasMethod(object, StringIdentifier(method));
}

bool PluginHost::HasProperty(NPObject* object, const char* name) {
  return object->_class->hasProperty(object, StringIdentifier(name));
}

bool PluginHost::GetProperty(NPObject* object, const char* name) {
  NPVariant result{};
  return object->_class->getProperty(object, StringIdentifier(name), &result);
}

// Moving the vector out empties the member, so the next call returns only what was raised in
// between.
std::vector<std::string> PluginHost::TakeExceptions() { return std::move(exceptions_); }

int PluginHost::EntryCalls(const std::string& entry) const {
  const auto it = entryCalls_.find(entry);
  return it == entryCalls_.end() ? 0 : it->second;
}

// The identifier is the address of a heap string made on first use. The same name therefore gives
// the same pointer for the host's whole life, and identifiers can be compared as pointers.
NPIdentifier PluginHost::StringIdentifier(const std::string& name) {
  auto& slot = strings_[name];
  if (!slot) slot = std::make_unique<std::string>(name);
  return slot.get();
}

// Pairs with MemFree(). String results are released through that function, so the plug-in must
// allocate them here.
void* PluginHost::MemAlloc(uint32_t size) { return std::malloc(size); }

void PluginHost::MemFree(void* ptr) { std::free(ptr); }

const char* PluginHost::UserAgent(NPP) {
  ++Current().entryCalls_["uagent"];
  return "talmor test host";
}

NPError PluginHost::GetURLNotify(NPP, const char*, const char*, void*) {
  ++Current().entryCalls_["geturlnotify"];
  return NPERR_NO_ERROR;
}

NPError PluginHost::PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
  ++Current().entryCalls_["posturlnotify"];
  return NPERR_NO_ERROR;
}

NPError PluginHost::NewStream(NPP, NPMIMEType, const char*, NPStream**) {
  ++Current().entryCalls_["newstream"];
  return NPERR_NO_ERROR;
}

// Reports the full length as written, so a write of 5 bytes answers 5.
int32_t PluginHost::Write(NPP, NPStream*, int32_t len, void*) {
  ++Current().entryCalls_["write"];
  return len;
}

NPError PluginHost::DestroyStream(NPP, NPStream*, NPReason) {
  ++Current().entryCalls_["destroystream"];
  return NPERR_NO_ERROR;
}

// The page's origin, in memory the plug-in gives back with NPN_MemFree.
NPError PluginHost::GetValue(NPP npp, NPNVariable variable, void* value) {
  if (npp == nullptr || variable != NPNVdocumentOrigin) return NPERR_GENERIC_ERROR;
  const std::string& origin = static_cast<Instance*>(npp->ndata)->origin;
  if (origin.empty()) return NPERR_GENERIC_ERROR;
  char* copy = static_cast<char*>(MemAlloc(static_cast<uint32_t>(origin.size() + 1)));
  std::memcpy(copy, origin.c_str(), origin.size() + 1);
  *static_cast<char**>(value) = copy;
  return NPERR_NO_ERROR;
}

NPIdentifier PluginHost::GetStringIdentifier(const NPUTF8* name) {
  return name == nullptr ? nullptr : Current().StringIdentifier(name);
}

NPIdentifier PluginHost::GetIntIdentifier(int32_t id) {
  auto& slot = Current().integers_[id];
  if (!slot) slot = std::make_unique<int32_t>(id);
  return slot.get();
}

// Compares addresses without reading through the identifier, so an integer identifier, null or an
// unknown pointer simply yields false.
bool PluginHost::IdentifierIsString(NPIdentifier identifier) {
  for (const auto& [name, held] : Current().strings_) {
    if (held.get() == identifier) return true;
  }
  return false;
}

// The class may allocate a larger object of its own; otherwise a plain NPObject is made. Class and
// count are set here in both cases, and the first reference belongs to the caller. A failed
// allocation is neither counted nor tracked.
NPObject* PluginHost::CreateObject(NPP npp, NPClass* aClass) {
  NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                      : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (object == nullptr) return nullptr;
  object->_class = aClass;
  object->referenceCount = 1;
  PluginHost& host = Current();
  host.live_.insert(object);
  ++host.created_;
  return object;
}

// Counts retains apart from the reference that creation gives: one creation and two retains leave
// referenceCount at 3 and retains_ at 2.
NPObject* PluginHost::RetainObject(NPObject* object) {
  ++object->referenceCount;
  ++Current().retains_;
  return object;
}

// Only the step to 0 ends the object. It leaves live_ first, then goes back through the class's
// deallocate, or through free() to match the malloc in CreateObject().
void PluginHost::ReleaseObject(NPObject* object) {
  if (object == nullptr || --object->referenceCount != 0) return;
  Current().live_.erase(object);
  if (object->_class->deallocate) {
    object->_class->deallocate(object);
  } else {
    std::free(object);
  }
}

void PluginHost::ReleaseVariantValue(NPVariant* variant) {
  if (variant->type == NPVariantType_String) MemFree(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
  if (variant->type == NPVariantType_Object) ReleaseObject(variant->value.objectValue);
  // Set to void so that a second release of the same variant finds nothing to free.
  variant->type = NPVariantType_Void;
}

void PluginHost::SetException(NPObject*, const NPUTF8* message) { Current().exceptions_.emplace_back(message); }

}  // namespace talmor::test
