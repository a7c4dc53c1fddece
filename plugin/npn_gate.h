/*
 * Declares the calls through which the rest of the plug-in reaches the browser, together with the
 * table they read. Callers need not test for an entry themselves, since a missing one turns into
 * an error code, null, false, 0 or no action, depending on the return type. The functions in the
 * extern "C" block have unmangled names, which a linker script can list as they are. What the
 * browser allocates or retains for the caller has to go back through the matching call here, not
 * through free or delete.
 */
#pragma once

// The browser's services as the plug-in calls them: one wrapper per entry of the
// browser's function table (kept by NP_Initialize in NPNFuncs). Exported, as the
// wrappers of an NPAPI plug-in are.

#include <cstdint>

#include "npapi/NpFunctions.h"

// The plug-in's copy of the browser's function table.
extern NPNetscapeFuncs NPNFuncs;
// Raised by NPN_ReloadPlugins, lowered by NPN_ReleaseObject.
extern int64_t bPluginsCount;

// Exported (the plug-in.version script names them).
#pragma GCC visibility push(default)
extern "C" {
void NPN_Version(int* plugin_major, int* plugin_minor, int* netscape_major, int* netscape_minor);
NPError NPN_GetURL(NPP instance, const char* url, const char* target);
NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData);
NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32_t len, const char* buf, NPBool file);
NPError NPN_PostURLNotify(NPP instance, const char* url, const char* target, uint32_t len, const char* buf,
                          NPBool file, void* notifyData);
NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList);
NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream);
// Returns the number of bytes written, or a negative value on failure, unlike its neighbours,
// which return an NPError.
int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer);
NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPN_Status(NPP instance, const char* message);
const char* NPN_UserAgent(NPP instance);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
uint32_t NPN_MemFlush(uint32_t size);
void NPN_ReloadPlugins(NPBool reloadPages);
// The type that `value` must point to depends on `variable`, and the compiler cannot check it.
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
void NPN_InvalidateRect(NPP instance, NPRect* invalidRect);
void NPN_InvalidateRegion(NPP instance, NPRegion invalidRegion);
void NPN_ForceRedraw(NPP instance);
// Only one function of a name can have C linkage, so the int32_t overload is declared after this
// block.
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
bool NPN_IdentifierIsString(NPIdentifier identifier);
// The string is a copy owned by the caller, who frees it with NPN_MemFree.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
int32_t NPN_IntFromIdentifier(NPIdentifier identifier);
// The new object comes with one reference, which belongs to the caller; CPlugin gives its own back
// in its destructor.
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
// Each retain needs one NPN_ReleaseObject to balance it.
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);
// On success the caller owns the value in `result` and gives it up with NPN_ReleaseVariantValue.
bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args, uint32_t argCount,
                NPVariant* result);
bool NPN_InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result);
bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
bool NPN_RemoveProperty(NPP npp, NPObject* obj, NPIdentifier propertyName);
// On success the browser allocates the array, and the caller frees it with NPN_MemFree.
bool NPN_Enumerate(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
bool NPN_Construct(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result);
bool NPN_HasProperty(NPP npp, NPObject* obj, NPIdentifier propertyName);
bool NPN_HasMethod(NPP npp, NPObject* obj, NPIdentifier methodName);
// Releases what the variant holds, not the NPVariant structure, which stays the caller's.
void NPN_ReleaseVariantValue(NPVariant* variant);
void NPN_SetException(NPObject* obj, const NPUTF8* message);
}

// The integer form of the identifier lookup (the browser's int-identifier entry).
NPIdentifier NPN_GetStringIdentifier(int32_t intid);
#pragma GCC visibility pop
