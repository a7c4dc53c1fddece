#pragma once
// The simulator's card in the reader of the suite's pcscd, prepared the way a bank would
// hand a token out: formatted through the module's vendor table (talmor-format),
// certificates made with `openssl req` and written with pkcs11-tool, the public keys
// beside them, and (for the forced PIN change) a user PIN set by the SO.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/VendorDefs.h"
#include "support/ChildProcess.h"
#include "support/LoadedModule.h"
#include "support/OpenSslOracle.h"
#include "support/SimulatorProgram.h"

extern char** environ;

namespace talmor::test::manager {

inline constexpr const char* kReaderPrefix = "BR xCask5815Auto 00 0";
inline constexpr const char* kSoPin = "11223344";
inline constexpr const char* kUserPin = "12345678";
inline constexpr const char* kFactoryPin = "907153";  // [manager] factory_default_pin of the test settings
inline constexpr const char* kLabel = "talmor test";

// Runs a program without a shell; its output goes to log. Programs we did not build get
// the sanitizer runtime preloaded when the module is a sanitizer build.
inline int RunProgram(const std::vector<std::string>& args, const std::string& log, bool foreign = false) {
  const std::string preload = TALMOR_TEST_PRELOAD;
  const bool sanitized = foreign && !preload.empty();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Their own leaks are not ours to judge.
    if (sanitized && (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0)) continue;
    env.push_back(entry);
  }
  if (sanitized) {
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The login state of the slot as a new session of that module sees it (~0 when no
// session opens).
inline CK_STATE LoginState(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return ~0ul;
  CK_SESSION_INFO info{};
  functions->C_GetSessionInfo(session, &info);
  functions->C_CloseSession(session);
  return info.state;
}

// The tools work on the only token present: a second card is prepared while the first
// one is out of its reader.
class ManagerCard {
 public:
  // A blank card in one of vpcd's two readers (0 or 1), with the simulator's serial
  // number unless one is given; Ready() is false without the suite's pcscd.
  explicit ManagerCard(int reader = 0, const std::string& serial = "")
      : reader_(std::string(kReaderPrefix) + std::to_string(reader)) {
    char dir[] = "/tmp/talmor-manager-XXXXXX";
    if (mkdtemp(dir) != nullptr) work_ = dir;
    const int port = ReaderPort();
    if (port == 0 || work_.empty()) return;
    log_ = work_ + "/tools.log";
    std::vector<std::string> extra;
    if (!serial.empty()) extra = {"--serial", serial};
    simulator_ = std::make_unique<SimulatorProgram>(
        port + reader, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", work_ + "/sim.log", extra, reader_);
    ready_ = simulator_->WaitForFreshCard();
  }
  ~ManagerCard() {
    simulator_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }
  ManagerCard(const ManagerCard&) = delete;
  ManagerCard& operator=(const ManagerCard&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Work() const { return work_; }
  // The output of the tools run so far, for a failure message.
  std::string Log() const { return ReadFile(log_); }

  bool Pull() {
    simulator_->PullCard();
    return WaitForReaderState(reader_, false);
  }
  bool PutBack() {
    simulator_->PutCardBack();
    return WaitForReaderState(reader_, true);
  }

  bool Format(const std::string& label = kLabel) {
    return RunProgram({std::string(TALMOR_TEST_BINARY_DIR) + "/tools/formattoken/talmor-format", "--module",
                       TALMOR_TEST_MODULE_PATH, "--label", label, "--so-pin", kSoPin, "--user-pin", kUserPin},
                      log_) == 0;
  }

  // A self-signed certificate made with `openssl req` for subject (an openssl -subj text)
  // and written with pkcs11-tool under idHex; its public key is written beside it when
  // publicKey is set, able to encrypt or not. The certificate's DER file, or "" on failure.
  std::string AddCertificate(const std::string& subject, const std::string& idHex, bool publicKey, bool encrypt,
                             const std::vector<std::string>& extraReqOptions = {}) {
    const std::string base = work_ + "/cert" + idHex;
    std::vector<std::string> req = {"openssl", "req",      "-x509",       "-newkey", "rsa:2048",
                                    "-nodes",  "-keyout",  base + ".key", "-subj",   subject,
                                    "-utf8",   "-outform", "DER",         "-out",    base + ".der"};
    req.insert(req.end(), extraReqOptions.begin(), extraReqOptions.end());
    if (RunProgram(req, log_) != 0) return "";
    if (RunProgram({"pkcs11-tool", "--module", TALMOR_TEST_MODULE_PATH, "--login", "--pin", kUserPin, "--write-object",
                    base + ".der", "--type", "cert", "--id", idHex, "--label", "cert" + idHex},
                   log_, true) != 0) {
      return "";
    }
    if (publicKey && !WritePublicKey(base + ".key", idHex, encrypt)) return "";
    return base + ".der";
  }

  // A certificate made with `openssl req` for subject and written without a label, as
  // some issuers' tools write it: only its key container names it. Its DER file, or "".
  std::string AddUnlabelledCertificate(const std::string& subject, const std::string& idHex) {
    const std::string base = work_ + "/cert" + idHex;
    if (RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-subj",
                    subject, "-utf8", "-outform", "DER", "-out", base + ".der"},
                   log_) != 0) {
      return "";
    }
    std::vector<uint8_t> der;
    const std::string bytes = ReadFile(base + ".der");
    der.assign(bytes.begin(), bytes.end());
    const std::vector<uint8_t> id = Bytes(idHex);
    std::string container = "container" + idHex;
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const bool written = CreateObject({{CKA_CLASS, &certClass, sizeof certClass},
                                       {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                                       {CKA_CONTAINER_NAME, container.data(), container.size()},
                                       {CKA_VALUE, der.data(), der.size()}},
                                      "the certificate " + idHex);
    return written ? base + ".der" : "";
  }

  // Wrong user PINs tried by another application, pkcs11-tool, one process each.
  void WrongLogins(int count) {
    for (int i = 0; i < count; ++i) {
      RunProgram({"pkcs11-tool", "--module", TALMOR_TEST_MODULE_PATH, "--login", "--pin", "00000000", "-O"}, log_,
                 true);
    }
  }

  // The user logs in with pin in another application; true when the token took it.
  bool LoginElsewhere(const std::string& pin) {
    return RunProgram({"pkcs11-tool", "--module", TALMOR_TEST_MODULE_PATH, "--login", "--pin", pin, "-O"}, log_,
                      true) == 0;
  }

  // The SO sets the user PIN: the token then asks for it to be changed.
  bool InitUserPin(const std::string& pin) {
    return RunProgram({"pkcs11-tool", "--module", TALMOR_TEST_MODULE_PATH, "--init-pin", "--login", "--login-type",
                       "so", "--so-pin", kSoPin, "--new-pin", pin},
                      log_, true) == 0;
  }

 private:
  // pkcs11-tool cannot write a public key that refuses encryption: the key is created
  // through the module in a process of its own.
  bool WritePublicKey(const std::string& keyFile, const std::string& idHex, bool encrypt) {
    FILE* in = std::fopen(keyFile.c_str(), "r");
    if (in == nullptr) return false;
    oracle::Pkey key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    if (!key) return false;
    const oracle::RsaParts parts = oracle::PartsOf(key.get());
    const std::vector<uint8_t> id = Bytes(idHex);
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, canEncrypt = encrypt ? CK_TRUE : CK_FALSE;
    std::string label = "key" + idHex;
    return CreateObject({{CKA_CLASS, &keyClass, sizeof keyClass},
                         {CKA_LABEL, label.data(), label.size()},
                         {CKA_KEY_TYPE, &keyType, sizeof keyType},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
                         {CKA_ENCRYPT, &canEncrypt, sizeof canEncrypt},
                         {CKA_VERIFY, &yes, sizeof yes},
                         {CKA_MODULUS, const_cast<uint8_t*>(parts.n.data()), parts.n.size()},
                         {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(parts.e.data()), parts.e.size()}},
                        "the public key " + idHex);
  }

  static std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }

  // Creates a token object through the module, logged in as the user, in a process of
  // its own.
  bool CreateObject(std::vector<CK_ATTRIBUTE> t, const std::string& what) {
    ChildProcess writer([&] {
      LoadedModule module;
      if (!module.Ok() || module->C_Initialize(nullptr) != CKR_OK) return 1;
      CK_SLOT_ID slot = 0;
      CK_ULONG count = 1;
      CK_SESSION_HANDLE session = 0;
      if (module->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return 2;
      if (module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        return 3;
      }
      CK_UTF8CHAR_PTR pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
      if (module->C_Login(session, CKU_USER, pin, 8) != CKR_OK) return 4;
      CK_OBJECT_HANDLE object = 0;
      const CK_RV rv = module->C_CreateObject(session, t.data(), t.size(), &object);
      module->C_Finalize(nullptr);
      if (rv != CKR_OK) std::fprintf(stderr, "C_CreateObject: 0x%lx\n", static_cast<unsigned long>(rv));
      std::exit(rv == CKR_OK ? 0 : 5);
    });
    const int status = writer.Wait();
    if (status != 0) std::ofstream(log_, std::ios::app) << "writing " << what << ": step " << status << "\n";
    return status == 0;
  }

  std::string reader_;
  std::string work_;
  std::string log_ = "/dev/null";
  std::unique_ptr<SimulatorProgram> simulator_;
  bool ready_ = false;
};

// A test on a formatted card in the suite's reader; skipped without the suite's pcscd.
class ManagerCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ReaderPort() == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
    card_ = std::make_unique<ManagerCard>();
    ASSERT_TRUE(card_->Ready()) << "the simulator's card did not show up in the reader";
    ASSERT_TRUE(card_->Format()) << card_->Log();
  }
  void TearDown() override { card_.reset(); }

  std::unique_ptr<ManagerCard> card_;
};

}  // namespace talmor::test::manager
