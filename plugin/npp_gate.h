/*
 * Declares the plug-in's side of the browser interface and the fixed texts it reports about
 * itself. The handlers find their plug-in through the instance, so calls for one instance belong
 * between its NPP_New and its NPP_Destroy.
 */
#pragma once

// The handlers the browser calls through the plug-in's function table
// (NP_GetEntryPoints), and the plug-in's names.

#include "npapi/NpFunctions.h"

// Three fields separated by colons: MIME type, file extensions, description. A colon inside a
// field would shift the ones after it.
inline constexpr const char* kMimeDescription =
    "application/Harbinger5810TM36128:*:Harbinger5810 Drax certificate utilities";
inline constexpr const char* kPluginName = "npDraxCertKit";
inline constexpr const char* kPluginDescription = "npDraxCertKit Harbinger5810 certificate utilities";

NPError NPP_Initialize();
void NPP_Shutdown();
const char* NPP_GetMIMEDescription();

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                NPSavedData* saved);
// `save` is not written, so nothing carries over to a later instance.
NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPError NPP_SetWindow(NPP instance, NPWindow* window);
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
int32_t NPP_WriteReady(NPP instance, NPStream* stream);
int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
void NPP_Print(NPP instance, NPPrint* printInfo);
// A result of 0 tells the browser that the event was not handled.
int16_t NPP_HandleEvent(NPP instance, void* event);
void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);
