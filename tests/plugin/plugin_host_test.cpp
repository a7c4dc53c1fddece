// The plug-in loaded by the test host as a browser loads it: entry points, handlers,
// the browser's services as the plug-in reaches them, the scriptable object, and the
// checks brGetSN() makes before it loads the module (argument count, page origin, a
// missing module, a failed initialisation). No token is needed here.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>

#include "plugin/PluginHost.h"
#include "support/ChildProcess.h"
#include "support/LoadedModule.h"

namespace talmor::test {
namespace {

constexpr const char* kAllowedPage = "https://bank.example";

bool ModuleLoadedInProcess() {
  void* handle = dlopen(TALMOR_TEST_MODULE_PATH, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A started host with one instance on a page and that instance's scriptable object.
struct Page {
  explicit Page(const char* plugin, const std::string& origin = kAllowedPage) : host(plugin) {
    if (!host.Start()) return;
    instance = host.NewInstance(origin);
    if (instance != nullptr) object = host.ScriptableObject(instance);
  }
  bool Ready() const { return object != nullptr; }
  ScriptCall GetSerial(uint32_t argCount = 0) { return host.Call(object, "brGetSN", argCount); }

  PluginHost host;
  NPP instance = nullptr;
  NPObject* object = nullptr;
};

// Whether the plug-in got the module loaded and reached its token enumeration. What it
// found there depends on what other tests have in the shared reader at the moment (no
// card, a blank one, a formatted one), so the answer itself is not judged here; a refused
// page or a failed load raises an exception that this rules out.
bool ReachedTheTokens(PluginHost& host) {
  for (const std::string& e : host.TakeExceptions()) {
    if (e.find("line=136.") != std::string::npos || e.find("line=140.") != std::string::npos) return false;
  }
  return ModuleLoadedInProcess();
}

// Runs body in a fresh process (nothing loaded yet); its result 0 means every check held.
int InFreshProcess(std::function<int()> body) { return ChildProcess(std::move(body)).Wait(); }

TEST(PluginEntryPoints, InitializeChecksTheTableAndKeepsNothingFromARefusedOne) {
  PluginHost host(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(host.Loaded());
  auto init = reinterpret_cast<NPError (*)(NPNetscapeFuncs*)>(host.Symbol("NP_Initialize"));
  auto userAgent = reinterpret_cast<const char* (*)(NPP)>(host.Symbol("NPN_UserAgent"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(userAgent, nullptr);

  EXPECT_EQ(init(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  host.BrowserTable().version = 0x001B;
  ASSERT_EQ(init(&host.BrowserTable()), NPERR_NO_ERROR);
  EXPECT_STREQ(userAgent(nullptr), "talmor test host");

  // A table of another major version is refused and the kept one stays in use.
  NPNetscapeFuncs other = host.BrowserTable();
  other.version = 0x0100;
  other.uagent = [](NPP) -> const char* { return "other browser"; };
  EXPECT_EQ(init(&other), NPERR_INCOMPATIBLE_VERSION_ERROR);
  EXPECT_STREQ(userAgent(nullptr), "talmor test host");
  EXPECT_EQ(host.EntryCalls("uagent"), 2);

  // An older browser's shorter table: the entries past its end are not read.
  NPNetscapeFuncs shorter = host.BrowserTable();
  shorter.size = offsetof(NPNetscapeFuncs, memalloc);
  ASSERT_EQ(init(&shorter), NPERR_NO_ERROR);
  EXPECT_EQ(userAgent(nullptr), std::string("talmor test host"));
  auto memAlloc = reinterpret_cast<void* (*)(uint32_t)>(host.Symbol("NPN_MemAlloc"));
  EXPECT_EQ(memAlloc(16), nullptr) << "memalloc lies past the table's size";
}

TEST(PluginEntryPoints, EntryPointsFillTheHandlersOnly) {
  PluginHost host(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(host.Loaded());
  auto entries = reinterpret_cast<NPError (*)(NPPluginFuncs*)>(host.Symbol("NP_GetEntryPoints"));
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);

  NPPluginFuncs table{};
  table.size = sizeof table;
  table.version = 0x1234;
  table.javaClass = &table;
  ASSERT_EQ(entries(&table), NPERR_NO_ERROR);
  EXPECT_EQ(table.size, sizeof table);
  EXPECT_EQ(table.version, 0x1234);
  EXPECT_EQ(table.javaClass, &table);
  for (void* handler : {(void*)table.newp, (void*)table.destroy, (void*)table.setwindow, (void*)table.newstream,
                        (void*)table.destroystream, (void*)table.asfile, (void*)table.writeready,
                        (void*)table.write, (void*)table.print, (void*)table.event, (void*)table.urlnotify,
                        (void*)table.getvalue, (void*)table.setvalue}) {
    EXPECT_NE(handler, nullptr);
  }
  EXPECT_EQ(table.gotfocus, nullptr);

  // A table too small for the handlers is refused, not written past its end.
  NPPluginFuncs small{};
  small.size = offsetof(NPPluginFuncs, getvalue);
  EXPECT_EQ(entries(&small), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(small.newp, nullptr);
}

TEST(PluginEntryPoints, MimeDescriptionShutdownAndTheUnexportedGetValue) {
  PluginHost host(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(host.Loaded());
  auto mime = reinterpret_cast<const char* (*)()>(host.Symbol("NP_GetMIMEDescription"));
  ASSERT_NE(mime, nullptr);
  EXPECT_STREQ(mime(), "application/Harbinger5810TM36128:*:Harbinger5810 Drax certificate utilities");
  auto shutdown = reinterpret_cast<NPError (*)()>(host.Symbol("NP_Shutdown"));
  ASSERT_NE(shutdown, nullptr);
  EXPECT_EQ(shutdown(), NPERR_NO_ERROR);

  // A browser looking up "NP_GetValue" finds nothing; under its C++ name it takes its
  // first argument for the instance.
  EXPECT_EQ(host.Symbol("NP_GetValue"), nullptr);
  auto getValue =
      reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(host.Symbol("_Z11NP_GetValuePv11NPPVariableS_"));
  ASSERT_NE(getValue, nullptr);
  for (NPPVariable variable : {NPPVpluginNameString, NPPVpluginDescriptionString, NPPVpluginNeedsXEmbed,
                               NPPVpluginScriptableNPObject, NPPVpluginWindowBool}) {
    void* value = nullptr;
    EXPECT_EQ(getValue(nullptr, variable, &value), NPERR_INVALID_INSTANCE_ERROR) << variable;
  }
}

// The browser services that exist only from some interface version on.
TEST(PluginBrowserServices, VersionGatedWrappersCallTheBrowserOnlyFromTheirVersion) {
  PluginHost host(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(host.Loaded());
  auto getUrlNotify = reinterpret_cast<NPError (*)(NPP, const char*, const char*, void*)>(
      host.Symbol("NPN_GetURLNotify"));
  auto postUrlNotify = reinterpret_cast<NPError (*)(NPP, const char*, const char*, uint32_t, const char*, NPBool,
                                                    void*)>(host.Symbol("NPN_PostURLNotify"));
  auto newStream = reinterpret_cast<NPError (*)(NPP, NPMIMEType, const char*, NPStream**)>(
      host.Symbol("NPN_NewStream"));
  auto destroyStream = reinterpret_cast<NPError (*)(NPP, NPStream*, NPReason)>(host.Symbol("NPN_DestroyStream"));
  auto write = reinterpret_cast<int32_t (*)(NPP, NPStream*, int32_t, void*)>(host.Symbol("NPN_Write"));
  auto version = reinterpret_cast<void (*)(int*, int*, int*, int*)>(host.Symbol("NPN_Version"));
  ASSERT_TRUE(getUrlNotify && postUrlNotify && newStream && destroyStream && write && version);

  struct Case {
    const char* entry;
    int firstMinor;         // the first browser minor version that reaches the browser
    int refused;            // what the wrapper answers below it
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"geturlnotify", 9, 8, [&] { return getUrlNotify(nullptr, "u", nullptr, nullptr); }},
      {"posturlnotify", 9, 8, [&] { return postUrlNotify(nullptr, "u", nullptr, 0, "", 0, nullptr); }},
      {"newstream", 8, 8, [&] { return newStream(nullptr, nullptr, nullptr, nullptr); }},
      {"destroystream", 8, 8, [&] { return destroyStream(nullptr, nullptr, 0); }},
      {"write", 8, -1, [&] { return write(nullptr, nullptr, 5, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    host.BrowserTable().version = static_cast<uint16_t>(c.firstMinor - 1);
    ASSERT_EQ(host.Initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(c.call(), c.refused);
    EXPECT_EQ(host.EntryCalls(c.entry), 0);
    host.BrowserTable().version = static_cast<uint16_t>(c.firstMinor);
    ASSERT_EQ(host.Initialize(), NPERR_NO_ERROR);
    EXPECT_NE(c.call(), c.refused);
    EXPECT_EQ(host.EntryCalls(c.entry), 1);
  }

  host.BrowserTable().version = 0x0013;
  ASSERT_EQ(host.Initialize(), NPERR_NO_ERROR);
  int numbers[4] = {};
  version(&numbers[0], &numbers[1], &numbers[2], &numbers[3]);
  EXPECT_EQ(std::vector<int>(numbers, numbers + 4), (std::vector<int>{0, 22, 0, 19}));
}

TEST(PluginHandlers, AnswerTheBrowserWithoutAnInstanceAndWithOne) {
  PluginHost host(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(host.Start());
  NPPluginFuncs& p = host.PluginTable();
  char mime[] = "application/Harbinger5810TM36128";
  EXPECT_EQ(p.newp(mime, nullptr, 1, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.getvalue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.event(nullptr, nullptr), 0);

  // An instance the plug-in never made (no pdata).
  NPP_t bare{};
  EXPECT_EQ(p.destroy(&bare, nullptr), NPERR_NO_ERROR);
  const char* text = nullptr;
  EXPECT_EQ(p.getvalue(&bare, NPPVpluginNameString, &text), NPERR_GENERIC_ERROR);

  NPP instance = host.NewInstance(kAllowedPage);
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(instance->pdata, nullptr);
  EXPECT_EQ(p.setwindow(instance, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(p.newstream(instance, mime, nullptr, 0, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(p.destroystream(instance, nullptr, 0), NPERR_NO_ERROR);
  EXPECT_EQ(p.setvalue(instance, NPNVxDisplay, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(p.writeready(instance, nullptr), 0x0FFFFFFF);
  char data[100] = {};
  EXPECT_EQ(p.write(instance, nullptr, 0, sizeof data, data), 100);
  EXPECT_EQ(p.event(instance, nullptr), 0);

  ASSERT_EQ(p.getvalue(instance, NPPVpluginNameString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "npDraxCertKit");
  ASSERT_EQ(p.getvalue(instance, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "npDraxCertKit Harbinger5810 certificate utilities");
  NPBool xembed = 0;
  ASSERT_EQ(p.getvalue(instance, NPPVpluginNeedsXEmbed, &xembed), NPERR_NO_ERROR);
  EXPECT_EQ(xembed, 1);
  EXPECT_EQ(p.getvalue(instance, NPPVpluginWindowBool, &xembed), NPERR_GENERIC_ERROR);
}

TEST(PluginScriptableObject, MadeOnceRetainedPerRequestAndDeallocatedWhenReleased) {
  PluginHost host(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(host.Start());
  NPP instance = host.NewInstance(kAllowedPage);
  NPObject* first = host.ScriptableObject(instance);
  NPObject* second = host.ScriptableObject(instance);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(host.ObjectsCreated(), 1);
  EXPECT_EQ(host.Retains(), 2);
  EXPECT_EQ(first->referenceCount, 3u);  // the plug-in's own and the page's two
  // The plug-in gives back its reference and the page its two: the object goes.
  EXPECT_EQ(host.DestroyInstance(instance), NPERR_NO_ERROR);
  EXPECT_EQ(host.LiveObjects(), 0);
}

TEST(PluginScriptableObject, OneMethodNoPropertiesAndADefaultCall) {
  Page page(TALMOR_TEST_PLUGIN);
  ASSERT_TRUE(page.Ready());
  EXPECT_TRUE(page.host.HasMethod(page.object, "brGetSN"));
  for (const char* name : {"Drax_GetAllCertDN", "Drax_SignMessageDetached", "Drax_VerifySignedMessageDetached",
                           "Drax_GetCertInfo", "brgetsn"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(page.host.HasMethod(page.object, name));
    const ScriptCall call = page.host.Call(page.object, name);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.type, NPVariantType_Void);
    EXPECT_EQ(page.host.TakeExceptions(),
              std::vector<std::string>{"\nError Code(NPAPI): 0x00000009\nError Location(NPAPI): line=25.file=Utilities"});
  }
  EXPECT_FALSE(page.host.HasProperty(page.object, "brGetSN"));
  EXPECT_FALSE(page.host.GetProperty(page.object, "length"));

  const ScriptCall call = page.host.CallDefault(page.object);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.type, NPVariantType_String);
  EXPECT_EQ(call.text, "default method return val");
}

// Refusals that come before the module: brGetSN(1), and pages whose origin is not on
// the allow-list. Each runs in a fresh process, so that "the module is not loaded"
// means this call did not load it.
TEST(PluginSerialNumber, RefusalsComeBeforeTheModuleIsLoaded) {
  const std::string refused =
      "\nError Code(NPAPI): 0x0000000a\nError Location(NPAPI): line=136.file=Unix32DraxImpl"
      "\nCUnix32DraxImpl::brGetSN: page origin not allowed";
  struct Case {
    const char* what;
    const char* plugin;
    std::string origin;
    uint32_t argCount;
    std::string exception;
  };
  const std::vector<Case> cases = {
      {"an argument", TALMOR_TEST_PLUGIN_PAGES, kAllowedPage, 1,
       "\nError Code(NPAPI): 0x00000009\nError Location(NPAPI): line=25.file=Utilities"},
      {"the shipped settings allow no page", TALMOR_TEST_PLUGIN, kAllowedPage, 0, refused},
      {"a page not listed", TALMOR_TEST_PLUGIN_PAGES, "https://tracker.example", 0, refused},
      {"a listed name inside another", TALMOR_TEST_PLUGIN_PAGES, "https://bank.example.tracker.example", 0, refused},
      {"another scheme", TALMOR_TEST_PLUGIN_PAGES, "http://bank.example", 0, refused},
      {"another port", TALMOR_TEST_PLUGIN_PAGES, "https://branch.bank.example", 0, refused},
      {"no origin from the browser", TALMOR_TEST_PLUGIN_PAGES, "", 0, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InFreshProcess([&] {
                Page page(c.plugin, c.origin);
                if (!page.Ready()) return 1;
                const ScriptCall call = page.GetSerial(c.argCount);
                if (call.ok) return 2;
                const auto exceptions = page.host.TakeExceptions();
                if (exceptions != std::vector<std::string>{c.exception}) {
                  for (const auto& e : exceptions) std::cerr << "exception: " << e << std::endl;
                  return 3;
                }
                return ModuleLoadedInProcess() ? 4 : 0;
              }),
              0);
  }
}

TEST(PluginSerialNumber, AListedPageReachesTheModule) {
  EXPECT_EQ(InFreshProcess([] {
              Page page(TALMOR_TEST_PLUGIN_PAGES, "https://branch.bank.example:8443");
              if (!page.Ready()) return 1;
              page.GetSerial();
              return ReachedTheTokens(page.host) ? 0 : 2;
            }),
            0);
}

TEST(PluginSerialNumber, AMissingModuleRaisesBothFailuresOnEveryCall) {
  Page page(TALMOR_TEST_PLUGIN_NO_MODULE);
  ASSERT_TRUE(page.Ready());
  const std::vector<std::string> expected = {
      "\nError Code(NPAPI): 0x0000000b\nError Location(NPAPI): line=80.file=Unix32DraxImpl\nLoad p11 lib err!",
      "\nError Code(NPAPI): 0x00000009\nError Location(NPAPI): line=140.file=Unix32DraxImpl"
      "\nCUnix32DraxImpl load p11 lib err",
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ScriptCall call = page.GetSerial();
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.type, NPVariantType_Null);
    EXPECT_EQ(page.host.TakeExceptions(), expected) << "attempt " << attempt;
  }
}

// A module whose initialisation fails (another user in the process initialised it) is
// not kept half loaded, and the plug-in's attempt leaves that user's initialisation as
// it was: once that user lets go, the module is not initialised, and the next call
// loads it afresh.
TEST(PluginSerialNumber, AFailedInitialisationLeavesNothingForTheNextCall) {
  EXPECT_EQ(InFreshProcess([] {
              LoadedModule other;
              if (!other.Ok() || other->C_Initialize(nullptr) != CKR_OK) return 1;
              auto initialised = [&] {
                CK_INFO info;
                return other->C_GetInfo(&info) == CKR_OK;
              };
              Page page(TALMOR_TEST_PLUGIN_PAGES);
              if (!page.Ready()) return 2;
              const ScriptCall call = page.GetSerial();
              const std::vector<std::string> expected = {
                  "\nError Code(NPAPI): 0x00000004\nError Location(NPAPI): line=107.file=Unix32DraxImpl"
                  "\nC_Initialize err!",
                  "\nError Code(NPAPI): 0x00000009\nError Location(NPAPI): line=140.file=Unix32DraxImpl"
                  "\nCUnix32DraxImpl load p11 lib err",
              };
              if (call.ok || page.host.TakeExceptions() != expected) return 3;
              if (other->C_Finalize(nullptr) != CKR_OK || initialised()) return 4;

              page.GetSerial();
              if (!ReachedTheTokens(page.host) || !initialised()) return 5;
              // Deallocating the object finalises the module the plug-in initialised.
              page.host.DestroyInstance(page.instance);
              return initialised() ? 6 : 0;
            }),
            0);
}

}  // namespace
}  // namespace talmor::test
