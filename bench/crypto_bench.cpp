// Throughput of C_Digest (SHA-256) and C_Encrypt (AES-CBC) through the module against the
// same work done directly with mbed TLS, and C_Sign with a key on the simulator's card
// through pcscd, with the number of APDUs each signature takes.
//
// Needs a pcscd whose reader holds the simulator's card (run_crypto_bench.sh sets that
// up). A blank card is formatted first. Environment: TALMOR_MODULE (the module to load),
// SIM_LOG (the simulator's APDU log, for the APDU count).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/FormatTokenParams.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kSoPin = "11223344";
const std::string kUserPin = "12345678";

void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: 0x" + std::to_string(rv));
}

// The module with one logged-in session on the card, an AES key of the session and an
// RSA key pair on the card.
class Module {
 public:
  static Module& Get() {
    static Module module;
    return module;
  }

  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE aesKey = 0;
  CK_OBJECT_HANDLE signKey = 0;

 private:
  Module() {
    const char* path = std::getenv("TALMOR_MODULE");
    void* library = dlopen(path != nullptr ? path : TALMOR_BENCH_MODULE, RTLD_NOW);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    Check(getList(&p11), "C_GetFunctionList");
    Check(p11->C_Initialize(nullptr), "C_Initialize");
    const CK_SLOT_ID slot = WaitForToken();
    FormatWhenBlank(library, slot);
    Check(p11->C_OpenSession(WaitForToken(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    Check(p11->C_Login(session, CKU_USER, Text(kUserPin), kUserPin.size()), "C_Login");
    MakeKeys();
  }

  static CK_UTF8CHAR* Text(const std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.c_str()));
  }

  CK_SLOT_ID WaitForToken() {
    for (int i = 0; i < 100; ++i) {
      CK_SLOT_ID slots[8];
      CK_ULONG count = 8;
      if (p11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0) return slots[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("no token in any slot");
  }

  void FormatWhenBlank(void* library, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (p11->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) return;
    using GetAux = CK_RV (*)(void**);
    auto getAux = reinterpret_cast<GetAux>(dlsym(library, "E_GetAuxFunctionList"));
    void* table = nullptr;
    Check(getAux(&table), "E_GetAuxFunctionList");
    // A two-byte version, then the entries; the first formats a token.
    using FormatToken = CK_RV (*)(CK_SLOT_ID, const unsigned char*);
    FormatToken format = nullptr;
    std::memcpy(&format, static_cast<unsigned char*>(table) + 2, sizeof format);
    FormatTokenParams params{};
    params.bytes[FormatTokenParams::kVersion] = 0x01;
    params.bytes[FormatTokenParams::kVersion + 1] = 0x01;
    const char* label = "bench";
    const char* so = kSoPin.c_str();
    const char* user = kUserPin.c_str();
    std::memcpy(params.bytes + FormatTokenParams::kLabelPointer, &label, sizeof label);
    std::memcpy(params.bytes + FormatTokenParams::kSoPinPointer, &so, sizeof so);
    std::memcpy(params.bytes + FormatTokenParams::kUserPinPointer, &user, sizeof user);
    params.bytes[FormatTokenParams::kSoPinTries] = 10;
    params.bytes[FormatTokenParams::kUserPinTries] = 6;
    params.bytes[FormatTokenParams::kRsaKeyPositions] = 2;
    params.bytes[FormatTokenParams::kSm2KeyPositions] = 1;
    params.bytes[FormatTokenParams::kPublicAreaSize + 1] = 0x20;  // 0x2000, little-endian
    params.bytes[FormatTokenParams::kPrivateAreaSize + 1] = 0x10;  // 0x1000
    params.bytes[FormatTokenParams::kStoreType] = 0x01;  // 0x20001, little-endian
    params.bytes[FormatTokenParams::kStoreType + 2] = 0x02;
    Check(format(slot, params.bytes), "E_FormatToken");
  }

  void MakeKeys() {
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    unsigned char value[16];
    for (int i = 0; i < 16; ++i) value[i] = static_cast<unsigned char>(i * 11);
    CK_ATTRIBUTE aesTemplate[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes, sizeof aes},
                                  {CKA_TOKEN, &no, 1},                {CKA_PRIVATE, &no, 1},
                                  {CKA_ENCRYPT, &yes, 1},             {CKA_VALUE, value, sizeof value}};
    Check(p11->C_CreateObject(session, aesTemplate, 6, &aesKey), "C_CreateObject");
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_LABEL, const_cast<char*>("bench"), 5}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1},
                                      {CKA_LABEL, const_cast<char*>("bench"), 5}};
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    Check(p11->C_GenerateKeyPair(session, &generate, publicTemplate, 3, privateTemplate, 4, &publicKey, &signKey),
          "C_GenerateKeyPair");
  }
};

// Answers the simulator has logged so far: one for every APDU it received.
long LoggedAnswers() {
  const char* path = std::getenv("SIM_LOG");
  if (path == nullptr) return -1;
  std::ifstream log(path);
  long count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("tokensim <", 0) == 0) ++count;
  }
  return count;
}

void ModuleDigestSha256(benchmark::State& state) {
  Module& m = Module::Get();
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[32];
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG len = sizeof digest;
    Check(m.p11->C_DigestInit(m.session, &sha256), "C_DigestInit");
    Check(m.p11->C_Digest(m.session, const_cast<unsigned char*>(data.data()), data.size(), digest, &len), "C_Digest");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void MbedSha256(benchmark::State& state) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[32];
  for (auto _ : state) {
    mbedtls_sha256_ret(data.data(), data.size(), digest, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void ModuleEncryptAesCbc(benchmark::State& state) {
  Module& m = Module::Get();
  const Bytes data(static_cast<size_t>(state.range(0)), 0x3C);
  Bytes out(data.size());
  unsigned char iv[16] = {};
  CK_MECHANISM cbc{CKM_AES_CBC, iv, sizeof iv};
  for (auto _ : state) {
    CK_ULONG len = out.size();
    Check(m.p11->C_EncryptInit(m.session, &cbc, m.aesKey), "C_EncryptInit");
    Check(m.p11->C_Encrypt(m.session, const_cast<unsigned char*>(data.data()), data.size(), out.data(), &len),
          "C_Encrypt");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void MbedAesCbc(benchmark::State& state) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x3C);
  Bytes out(data.size());
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 11);
  for (auto _ : state) {
    unsigned char iv[16] = {};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, data.size(), iv, data.data(), out.data());
    mbedtls_aes_free(&aes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void ModuleSignOnCard(benchmark::State& state) {
  Module& m = Module::Get();
  const Bytes data(100, 0x42);
  unsigned char signature[256];
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  const long before = LoggedAnswers();
  for (auto _ : state) {
    CK_ULONG len = sizeof signature;
    Check(m.p11->C_SignInit(m.session, &mechanism, m.signKey), "C_SignInit");
    Check(m.p11->C_Sign(m.session, const_cast<unsigned char*>(data.data()), data.size(), signature, &len), "C_Sign");
  }
  const long after = LoggedAnswers();
  if (before >= 0 && state.iterations() > 0) {
    state.counters["apdus_per_signature"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
  }
}

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

}  // namespace

BENCHMARK(ModuleDigestSha256)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(MbedSha256)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(ModuleEncryptAesCbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(MbedAesCbc)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(ModuleSignOnCard)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
