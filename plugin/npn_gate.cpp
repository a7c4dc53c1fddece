/*
 * Passes the plug-in's calls on to the browser through the function pointers in NPNFuncs. Apart
 * from NPN_Version, which only reads the version word, a wrapper hands its arguments unchanged to
 * Forward or ForwardVoid, and these test the pointer for null before calling it. The URL-notify
 * and stream-output wrappers first test the browser's minor version and do not touch the entry
 * when it is too low. The table must be filled in before these calls can do real work, and the
 * wrappers keep no state of their own except bPluginsCount.
 */
#include "npn_gate.h"

// A global, so it starts zeroed: until the table is filled in, the version reads as 0 and the
// entries are null, which sends calls to their fallback answers.
NPNetscapeFuncs NPNFuncs;
int64_t bPluginsCount = 0;

namespace {

// The browser's minor interface version, from the kept table.
int BrowserMinor() { return NPNFuncs.version & 0xFF; }

// Calls a browser entry, or answers `absent` when the browser gave none: a table from
// an older browser ends before the newer entries.
template <typename Entry, typename Result, typename... Args>
Result Forward(Entry entry, Result absent, Args... args) {
  // Result is deduced from `absent`, not from the entry, so callers must give the fallback its
  // exact type. A bare nullptr would make Result std::nullptr_t, and the entry's pointer could not
  // be returned as that.
  return entry != nullptr ? entry(args...) : absent;
}

// Separate from Forward because there is no fallback value to give: with a missing entry the call
// does nothing, and the caller gets no sign of it.
template <typename Entry, typename... Args>
void ForwardVoid(Entry entry, Args... args) {
  if (entry != nullptr) entry(args...);
}

}  // namespace

// The version word holds the major number in its high byte and the minor in its low byte: 0x001B
// gives 0 and 27. The plug-in's own pair is fixed at 0 and 22. The four pointers are written
// without a test, so none may be null.
void NPN_Version(int* plugin_major, int* plugin_minor, int* netscape_major, int* netscape_minor) {
  *plugin_major = 0;
  *plugin_minor = 22;
  *netscape_major = NPNFuncs.version >> 8;
  *netscape_minor = BrowserMinor();
}

NPError NPN_GetURL(NPP instance, const char* url, const char* target) {
  return Forward(NPNFuncs.geturl, NPError(NPERR_GENERIC_ERROR), instance, url, target);
}

NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData) {
  // Tested before the entry is looked at, so a browser with minor version 8 gets the version error
  // even if its table has a pointer here.
  if (BrowserMinor() < 9) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return Forward(NPNFuncs.geturlnotify, NPError(NPERR_GENERIC_ERROR), instance, url, target, notifyData);
}

NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32_t len, const char* buf, NPBool file) {
  return Forward(NPNFuncs.posturl, NPError(NPERR_GENERIC_ERROR), instance, url, target, len, buf, file);
}

NPError NPN_PostURLNotify(NPP instance, const char* url, const char* target, uint32_t len, const char* buf,
                          NPBool file, void* notifyData) {
  // The same floor of 9 as NPN_GetURLNotify; plain NPN_PostURL has no floor and depends on its
  // entry alone.
  if (BrowserMinor() < 9) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return Forward(NPNFuncs.posturlnotify, NPError(NPERR_GENERIC_ERROR), instance, url, target, len, buf, file,
                 notifyData);
}

NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList) {
  return Forward(NPNFuncs.requestread, NPError(NPERR_GENERIC_ERROR), stream, rangeList);
}

NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream) {
  // Stream output has a lower floor than the notify calls: minor version 8 passes here and is
  // refused there.
  if (BrowserMinor() < 8) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return Forward(NPNFuncs.newstream, NPError(NPERR_GENERIC_ERROR), instance, type, target, stream);
}

int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer) {
  // The result is a byte count, not an NPError, so an old browser and a missing entry both answer
  // -1, which no count can be.
  if (BrowserMinor() < 8) return -1;
  return Forward(NPNFuncs.write, int32_t(-1), instance, stream, len, buffer);
}

NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
  // NPN_NewStream, NPN_Write and this call share the floor of 8, so they pass or fail the version
  // test together.
  if (BrowserMinor() < 8) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  return Forward(NPNFuncs.destroystream, NPError(NPERR_GENERIC_ERROR), instance, stream, reason);
}

void NPN_Status(NPP instance, const char* message) { ForwardVoid(NPNFuncs.status, instance, message); }

const char* NPN_UserAgent(NPP instance) {
  return Forward(NPNFuncs.uagent, static_cast<const char*>(nullptr), instance);
}

// Null stands for a missing entry as well as for a failed allocation, so one check by the caller
// covers both.
void* NPN_MemAlloc(uint32_t size) { return Forward(NPNFuncs.memalloc, static_cast<void*>(nullptr), size); }

void NPN_MemFree(void* ptr) { ForwardVoid(NPNFuncs.memfree, ptr); }

// The fallback 0 reads as "no bytes were freed".
uint32_t NPN_MemFlush(uint32_t size) { return Forward(NPNFuncs.memflush, uint32_t(0), size); }

void NPN_ReloadPlugins(NPBool reloadPages) {
  // Counted before the forward, so the number rises even when the browser has no such entry.
  ++bPluginsCount;
  ForwardVoid(NPNFuncs.reloadplugins, reloadPages);
}

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
  return Forward(NPNFuncs.getvalue, NPError(NPERR_GENERIC_ERROR), instance, variable, value);
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
  return Forward(NPNFuncs.setvalue, NPError(NPERR_GENERIC_ERROR), instance, variable, value);
}

void NPN_InvalidateRect(NPP instance, NPRect* invalidRect) {
  ForwardVoid(NPNFuncs.invalidaterect, instance, invalidRect);
}

void NPN_InvalidateRegion(NPP instance, NPRegion invalidRegion) {
  ForwardVoid(NPNFuncs.invalidateregion, instance, invalidRegion);
}

void NPN_ForceRedraw(NPP instance) { ForwardVoid(NPNFuncs.forceredraw, instance); }

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  return Forward(NPNFuncs.getstringidentifier, static_cast<NPIdentifier>(nullptr), name);
}

// With a missing entry the identifiers array is left as the caller had it, so its contents mean
// something only if they were set beforehand or the browser filled them.
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers) {
  ForwardVoid(NPNFuncs.getstringidentifiers, names, nameCount, identifiers);
}

// Overloads the string form but goes to a different entry, getintidentifier. The argument's type
// picks the overload: a literal 0 is an int and lands here, while nullptr goes to the string form.
NPIdentifier NPN_GetStringIdentifier(int32_t intid) {
  return Forward(NPNFuncs.getintidentifier, static_cast<NPIdentifier>(nullptr), intid);
}

// False also when the entry is missing, so on its own it does not prove that the identifier is an
// integer.
bool NPN_IdentifierIsString(NPIdentifier identifier) {
  return Forward(NPNFuncs.identifierisstring, false, identifier);
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
  return Forward(NPNFuncs.utf8fromidentifier, static_cast<NPUTF8*>(nullptr), identifier);
}

// The fallback 0 cannot be told from an identifier whose integer is 0.
int32_t NPN_IntFromIdentifier(NPIdentifier identifier) {
  return Forward(NPNFuncs.intfromidentifier, int32_t(0), identifier);
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
  return Forward(NPNFuncs.createobject, static_cast<NPObject*>(nullptr), npp, aClass);
}

// Null means that the entry is missing and no reference was added.
NPObject* NPN_RetainObject(NPObject* obj) {
  return Forward(NPNFuncs.retainobject, static_cast<NPObject*>(nullptr), obj);
}

// Every release goes to the browser, as every retain does: the references the plug-in
// hands out and gives back balance, so the browser deallocates the scriptable object
// (and with it finalises the module) once the page lets go of it.
void NPN_ReleaseObject(NPObject* obj) {
  // Lowered on every call, not just when an object's last reference goes.
  --bPluginsCount;
  ForwardVoid(NPNFuncs.releaseobject, obj);
}

// False covers both a call that failed and a missing entry. In the second case `result` is not
// written, so read it only after true.
bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args, uint32_t argCount,
                NPVariant* result) {
  return Forward(NPNFuncs.invoke, false, npp, obj, methodName, args, argCount, result);
}

bool NPN_InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  return Forward(NPNFuncs.invokeDefault, false, npp, obj, args, argCount, result);
}

bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result) {
  return Forward(NPNFuncs.evaluate, false, npp, obj, script, result);
}

bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result) {
  return Forward(NPNFuncs.getproperty, false, npp, obj, propertyName, result);
}

bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value) {
  return Forward(NPNFuncs.setproperty, false, npp, obj, propertyName, value);
}

bool NPN_RemoveProperty(NPP npp, NPObject* obj, NPIdentifier propertyName) {
  return Forward(NPNFuncs.removeproperty, false, npp, obj, propertyName);
}

bool NPN_Enumerate(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count) {
  return Forward(NPNFuncs.enumerate, false, npp, obj, identifier, count);
}

bool NPN_Construct(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  return Forward(NPNFuncs.construct, false, npp, obj, args, argCount, result);
}

bool NPN_HasProperty(NPP npp, NPObject* obj, NPIdentifier propertyName) {
  return Forward(NPNFuncs.hasproperty, false, npp, obj, propertyName);
}

bool NPN_HasMethod(NPP npp, NPObject* obj, NPIdentifier methodName) {
  return Forward(NPNFuncs.hasmethod, false, npp, obj, methodName);
}

void NPN_ReleaseVariantValue(NPVariant* variant) { ForwardVoid(NPNFuncs.releasevariantvalue, variant); }

// Without the entry the message is dropped.
void NPN_SetException(NPObject* obj, const NPUTF8* message) { ForwardVoid(NPNFuncs.setexception, obj, message); }
