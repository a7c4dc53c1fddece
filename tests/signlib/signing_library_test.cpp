// The signing library without a token: what it exports, and a module that is missing.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace talmor::test
