/*
 * Answers the browser's calls for a plug-in instance. NPP_New creates a CPlugin, which the later
 * handlers find again through the instance's pdata, and NPP_Destroy deletes it and clears that
 * pointer. Only events and value queries reach the CPlugin in between; windows, streams and
 * printing are accepted without any work.
 */
#include "npp_gate.h"

#include <new>

#include "plugin.h"

namespace {

// Dereferences `instance`, so callers test it for null first. The result is null once NPP_Destroy
// has run.
CPlugin* PluginOf(NPP instance) { return static_cast<CPlugin*>(instance->pdata); }

}  // namespace

NPError NPP_Initialize() { return NPERR_NO_ERROR; }

void NPP_Shutdown() {}

const char* NPP_GetMIMEDescription() { return kMimeDescription; }

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  // The plug-in stores itself in the instance's pdata.
  CPlugin* plugin = new (std::nothrow) CPlugin(instance);
  // The nothrow form of new yields null instead of throwing, so no exception crosses into the
  // browser for lack of memory here; the constructor has then not run and pdata is not set.
  if (plugin == nullptr) return NPERR_OUT_OF_MEMORY_ERROR;
  return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  CPlugin* plugin = PluginOf(instance);
  if (plugin != nullptr) {
    plugin->shut();
    delete plugin;
    // The instance record outlives the plug-in object. With pdata cleared, a late event gets 0 and
    // a second destroy skips the delete, instead of using freed memory.
    instance->pdata = nullptr;
  }
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

// Leaves the stream type parameter untouched, so the browser's preset mode stays in force.
NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

int32_t NPP_WriteReady(NPP instance, NPStream*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : 0x0FFFFFFF;
}

// Stream data is accepted and dropped.
int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*) {
  // Returning the full `len` tells the browser that the block was consumed, so it does not offer
  // the rest again.
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : len;
}

void NPP_Print(NPP, NPPrint*) {}

int16_t NPP_HandleEvent(NPP instance, void* event) {
  if (instance == nullptr) return 0;
  CPlugin* plugin = PluginOf(instance);
  return plugin == nullptr ? 0 : plugin->handleEvent(event);
}

void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  CPlugin* plugin = PluginOf(instance);
  if (plugin == nullptr) return NPERR_GENERIC_ERROR;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = kPluginName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = kPluginDescription;
      return NPERR_NO_ERROR;
    // This answer is one NPBool wide while the string cases write a pointer, so the caller's
    // storage must fit the variable asked for.
    case NPPVpluginNeedsXEmbed:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
      NPObject* object = plugin->GetScriptableObject();
      *static_cast<NPObject**>(value) = object;
      // The null has already been stored in `value` by now, so a caller that ignores the error
      // still reads null, not an old pointer.
      return object == nullptr ? NPERR_GENERIC_ERROR : NPERR_NO_ERROR;
    }
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}
