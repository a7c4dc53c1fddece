// The plug-in's exported entry points: the browser finds these by name when it loads
// the plug-in.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "npn_gate.h"
#include "npp_gate.h"

namespace {

// The browser entries the plug-in does not keep: Java, and those after NPN_SetException
// that it has no wrapper for (NPN_Enumerate and NPN_Construct keep theirs).
void DropUnusedEntries(NPNetscapeFuncs* table) {
  table->getJavaEnv = nullptr;
  table->getJavaPeer = nullptr;
  table->pushpopupsenabledstate = nullptr;
  table->poppopupsenabledstate = nullptr;
  table->pluginthreadasynccall = nullptr;
}

}  // namespace

#pragma GCC visibility push(default)

extern "C" NPError NP_Initialize(NPNetscapeFuncs* browserFuncs) {
  if (browserFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  if ((browserFuncs->version >> 8) != NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  // The table is the browser's: only as many bytes as it says it holds are read, so an
  // older browser's shorter table leaves the newer entries empty.
  NPNetscapeFuncs kept{};
  std::memcpy(&kept, browserFuncs, std::min<size_t>(browserFuncs->size, sizeof kept));
  kept.size = browserFuncs->size;
  kept.version = browserFuncs->version;
  DropUnusedEntries(&kept);
  NPNFuncs = kept;
  return NPP_Initialize();
}

extern "C" NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
  if (pluginFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  // The table is the browser's and as large as it says: one too small for the handlers
  // is refused rather than written past its end.
  if (pluginFuncs->size < offsetof(NPPluginFuncs, setvalue) + sizeof pluginFuncs->setvalue) {
    return NPERR_INVALID_FUNCTABLE_ERROR;
  }
  pluginFuncs->newp = NPP_New;
  pluginFuncs->destroy = NPP_Destroy;
  pluginFuncs->setwindow = NPP_SetWindow;
  pluginFuncs->newstream = NPP_NewStream;
  pluginFuncs->destroystream = NPP_DestroyStream;
  pluginFuncs->asfile = NPP_StreamAsFile;
  pluginFuncs->writeready = NPP_WriteReady;
  pluginFuncs->write = NPP_Write;
  pluginFuncs->print = NPP_Print;
  pluginFuncs->event = NPP_HandleEvent;
  pluginFuncs->urlnotify = NPP_URLNotify;
  pluginFuncs->getvalue = NPP_GetValue;
  pluginFuncs->setvalue = NPP_SetValue;
  return NPERR_NO_ERROR;
}

extern "C" const char* NP_GetMIMEDescription() { return NPP_GetMIMEDescription(); }

// Exported with C++ linkage, so not under the plain name "NP_GetValue"; its first
// argument is taken for the instance.
NPError NP_GetValue(void* future, NPPVariable variable, void* value) {
  return NPP_GetValue(static_cast<NPP>(future), variable, value);
}

extern "C" NPError NP_Shutdown() {
  NPP_Shutdown();
  return NPERR_NO_ERROR;
}

#pragma GCC visibility pop
