// The signing library without a token: what it exports, a module that is missing, and
// a module whose attribute reads fail half-way through a certificate walk.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/StdStreamCapture.h"
#include "signlib/SigningClient.h"

namespace talmor::test {
namespace {

TEST(SigningLibraryExports, TheNamedFunctionsAndStateOnly) {
  SigningClient client(TALMOR_TEST_SIGNLIB);
  ASSERT_TRUE(client.Ok());
  for (const char* name :
       {"SM_initialize", "SM_uninitialize", "SM_name", "SM_getTokenNumber", "SM_getTokenCtx", "SM_freeTokenCtx",
        "SM_getTokenCertificateNumber", "SM_setTokenActiveCertificate", "SM_getTokenActiveCertificate", "SM_sign",
        "SM_verify", "loadLibrary", "get_func_list", "print_buff", "ckMechanism_sha1", "ckMechanism_rsa",
        "ckMechanism_md5", "ckMechanism_sm2", "hasLoadLib", "pFun", "WaitSlot", "slotListMap", "m_pFun",
        "m_hSession", "m_Info", "g_strUserPIN"}) {
    EXPECT_NE(client.Symbol(name), nullptr) << name;
  }
  // Nothing of the library's own workings or of what it is built from.
  for (const char* name : {"_ZN12ObjectSearch4NextEPm", "_ZN13ModuleLibrary6UnloadEv", "_ZNK8Settings3GetERKNSt7"
                                                                                        "__cxx1112basic_stringIcSt1"
                                                                                        "1char_traitsIcESaIcEEES7_",
                           "_ZN9talmor9companion10ModulePathEv"}) {
    EXPECT_EQ(client.Symbol(name), nullptr) << name;
  }
  struct Mechanism {
    const char* name;
    CK_MECHANISM_TYPE type;
  };
  for (const Mechanism& m : {Mechanism{"ckMechanism_sha1", CKM_SHA1_RSA_PKCS}, Mechanism{"ckMechanism_md5", CKM_MD5_RSA_PKCS},
                             Mechanism{"ckMechanism_rsa", CKM_RSA_PKCS}, Mechanism{"ckMechanism_sm2", 0x10002}}) {
    const auto* mechanism = static_cast<const CK_MECHANISM*>(client.Symbol(m.name));
    ASSERT_NE(mechanism, nullptr);
    EXPECT_EQ(mechanism->mechanism, m.type) << m.name;
    EXPECT_EQ(mechanism->ulParameterLen, 0u);
  }
  EXPECT_NE(*static_cast<CK_TOKEN_INFO**>(client.Symbol("m_Info")), nullptr);
}

// Without the module the library says so and tries again on the next SM_initialize;
// everything else answers its failure value without a module call.
TEST(SigningLibraryWithoutModule, InitialisationFailsEveryTimeAndNothingElseWorks) {
  SigningClient client(TALMOR_TEST_SIGNLIB_NO_MODULE);
  ASSERT_TRUE(client.Ok());
  const std::string expected =
      "dlopen " + std::string(TALMOR_TEST_BINARY_DIR) + "/tests/signlib/absent/LIB_TALMORP11.so error!\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    StdStreamCapture out(1);
    EXPECT_EQ(client.initialize(nullptr), 0);
    EXPECT_EQ(out.Text(), expected) << "attempt " << attempt;
  }
  EXPECT_FALSE(*static_cast<bool*>(client.Symbol("hasLoadLib")));

  CK_SLOT_ID slot = 1;
  CK_SLOT_ID* slots = nullptr;
  unsigned char buffer[256];
  int length = sizeof buffer;
  EXPECT_EQ(client.getTokenNumber(), 0);
  EXPECT_EQ(client.getTokenCtx(&slots, 0), 0);
  EXPECT_EQ(slots, nullptr);
  EXPECT_EQ(client.name(&slot), nullptr);
  EXPECT_EQ(client.getTokenCertificateNumber(&slot), -1);
  EXPECT_EQ(client.setTokenActiveCertificate(&slot, 0), -1);
  EXPECT_EQ(client.getTokenActiveCertificate(&slot, buffer, &length), -1);
  EXPECT_EQ(client.sign(&slot, buffer, 10, 64, buffer, &length), -1);
  EXPECT_EQ(client.verify(&slot, buffer, 10, 64, buffer, 128), -1);
  // No context at all is a failure too, not a crash.
  EXPECT_EQ(client.name(nullptr), nullptr);
  EXPECT_EQ(client.setTokenActiveCertificate(nullptr, 0), -1);
  EXPECT_EQ(client.sign(nullptr, buffer, 10, 64, buffer, &length), -1);
  client.freeTokenCtx(nullptr);
  client.uninitialize(nullptr);
}

// The fake module as the library loaded it: the same copy, with its controls.
class FakeModuleControls {
 public:
  FakeModuleControls() : handle_(dlopen(TALMOR_TEST_FAKE_SIGNING_MODULE, RTLD_NOW | RTLD_LOCAL)) {
    failRead = Take<void (*)(unsigned long, CK_RV)>("FakeSigningModule_FailRead");
    reads = Take<unsigned long (*)()>("FakeSigningModule_Reads");
    searching = Take<bool (*)()>("FakeSigningModule_Searching");
    value = Take<const unsigned char* (*)(std::size_t, std::size_t*)>("FakeSigningModule_Value");
  }
  ~FakeModuleControls() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  FakeModuleControls(const FakeModuleControls&) = delete;
  FakeModuleControls& operator=(const FakeModuleControls&) = delete;
  bool Ok() const { return failRead != nullptr && reads != nullptr && searching != nullptr && value != nullptr; }
  std::vector<unsigned char> Value(std::size_t index) const {
    std::size_t length = 0;
    const unsigned char* bytes = value(index, &length);
    return std::vector<unsigned char>(bytes, bytes + length);
  }

  void (*failRead)(unsigned long, CK_RV) = nullptr;
  unsigned long (*reads)() = nullptr;
  bool (*searching)() = nullptr;
  const unsigned char* (*value)(std::size_t, std::size_t*) = nullptr;

 private:
  template <typename F>
  F Take(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
  }
  void* handle_;
};

// A certificate whose attributes can no longer be read while the library walks to the
// active one (deleted by another application, or the token pulled) fails the call: -1,
// the caller's length as it was, and the search ended so the next call works.
TEST(SigningLibraryWithFailingReads, AnyFailedAttributeReadFailsTheActiveCertificate) {
  SigningClient client(TALMOR_TEST_SIGNLIB_FAKE_MODULE);
  ASSERT_TRUE(client.Ok());
  FakeModuleControls module;
  ASSERT_TRUE(module.Ok());
  ASSERT_EQ(client.initialize(nullptr), 1);
  *static_cast<bool*>(client.Symbol("WaitSlot")) = true;  // the fake's token is there at once
  CK_SLOT_ID* slots = nullptr;
  ASSERT_EQ(client.getTokenCtx(&slots, 0), 1);
  ASSERT_EQ(client.setTokenActiveCertificate(slots, 1), 1);
  const std::vector<unsigned char> active = module.Value(1);

  struct Case {
    bool withBuffer;
    unsigned long failingRead;  // 1: the lengths of certificate 0, 2: those of the active one, 3: its value
    CK_RV failure;
  };
  const Case cases[] = {
      {true, 1, CKR_OBJECT_HANDLE_INVALID}, {true, 2, CKR_OBJECT_HANDLE_INVALID},
      {true, 3, CKR_OBJECT_HANDLE_INVALID}, {true, 3, CKR_DEVICE_REMOVED},
      {false, 1, CKR_DEVICE_REMOVED},       {false, 2, CKR_OBJECT_HANDLE_INVALID},
  };
  constexpr int kUntouched = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.withBuffer ? "buffer" : "no buffer") + ", read " + std::to_string(c.failingRead) +
                 " fails");
    std::vector<unsigned char> buffer(kUntouched, 0xA5);
    int length = kUntouched;
    module.failRead(c.failingRead, c.failure);
    EXPECT_EQ(client.getTokenActiveCertificate(slots, c.withBuffer ? buffer.data() : nullptr, &length), -1);
    EXPECT_EQ(module.reads(), c.failingRead) << "the walk stopped at the failed read";
    EXPECT_EQ(length, kUntouched);
    EXPECT_FALSE(module.searching());

    // Once the reads answer again, the same call succeeds.
    module.failRead(0, CKR_OK);
    EXPECT_EQ(client.getTokenActiveCertificate(slots, c.withBuffer ? buffer.data() : nullptr, &length), 2);
    EXPECT_EQ(length, static_cast<int>(active.size()));
    if (c.withBuffer) {
      EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + length), active);
    }
    EXPECT_FALSE(module.searching());
  }
  client.uninitialize(nullptr);
  std::free(slots);
}

}  // namespace
}  // namespace talmor::test
