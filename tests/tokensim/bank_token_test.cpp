// The simulated bank token judged by OpenSSL alone: its key exchange opens with the
// device-authentication public key, its channel wraps as the channel does, a command that
// does not unwrap gets a bare 69 88 and is not carried out, the login outlives a key
// exchange but not the power, PIN blocks are checked for real, the device information
// carries the serial as the header does, the trace never shows a PIN block, and the token
// (and the bus program) refuse a device-authentication key that the settings do not name.
// A fault can kill a process at a write, before or after the token runs it, and tests can
// look at what the token's files hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "WriteKillChecks.h"
#include "tokens/bank/banktoken_harness.h"
#include "tokensim/BankToken.h"
#include "tokensim/BankTokenSettings.h"
#include "tokensim/usb/BankTokenCore.h"

extern char** environ;

namespace talmor::test {
namespace {

using oracle::Hex;

const Bytes kKeyExchange = Hex("0047474B80");
const Bytes kChannelLost = Hex("6988");

class BankTokenSim : public ::testing::Test {
 protected:
  // The key exchange, and the session key it gave: the sealed block opened with OpenSSL.
  Bytes Exchange(tokensim::usb::BankTokenCore& core) {
    const Bytes answer = core.Command(kKeyExchange);
    EXPECT_EQ(answer.size(), 130u);
    EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), Hex("9000"));
    const Bytes opened = oracle::RawPublic(keys_.Key(), Bytes(answer.begin(), answer.end() - 2));
    EXPECT_EQ(opened[0], 0x01);
    return Bytes(opened.begin(), opened.begin() + 8);
  }
  // A command wrapped with OpenSSL, and the token's answer unwrapped the same way.
  Bytes Send(tokensim::usb::BankTokenCore& core, const Bytes& session, const Bytes& command) {
    const Bytes answer = core.Command(channel::Wrap(session, command, 64));
    if (answer.size() % 8 != 0) return answer;
    return channel::Unwrap(session, answer);
  }
  // VERIFY with a PIN block made by OpenSSL from the token's public key and a challenge
  // (the one given, else a fresh one).
  Bytes Verify(tokensim::usb::BankTokenCore& core, const Bytes& session, const std::string& pin, Bytes challenge = {}) {
    const Bytes key = Send(core, session, Hex("80E62F0100"));
    const size_t e = key[1];
    const size_t n = static_cast<size_t>(key[e + 4]) << 8 | key[e + 5];
    const Bytes exponent(key.rend() - static_cast<long>(2 + e), key.rend() - 2);
    const Bytes modulus(key.rend() - static_cast<long>(e + 6 + n), key.rend() - static_cast<long>(e + 6));
    const Bytes fresh = Send(core, session, Hex("0084000008"));
    if (challenge.empty()) challenge.assign(fresh.begin(), fresh.end() - 2);
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[127 - pin.size()] = 0x00;
    for (size_t i = 0; i < pin.size(); ++i) block[128 - pin.size() + i] = pin[i] ^ challenge[i % challenge.size()];
    const Bytes sealed = oracle::RawPublic(oracle::RsaPublic(modulus, exponent).get(), block);
    return Send(core, session, oracle::Concat(Hex("84200B1180"), sealed));
  }

  BankKeys keys_;
  tokensim::usb::BankTokenCore core_{std::make_unique<tokensim::BankToken>(), keys_.Parts()};
};

TEST_F(BankTokenSim, TheKeyExchangeGivesAKeyThatTheChannelRunsUnder) {
  const Bytes session = Exchange(core_);
  const Bytes random = Send(core_, session, Hex("0084000008"));
  ASSERT_EQ(random.size(), 10u);
  EXPECT_EQ(Bytes(random.end() - 2, random.end()), Hex("9000"));
  EXPECT_EQ(core_.TakeCommands(), std::vector<Bytes>{Hex("0084000008")});

  // Each exchange gives a new key; the old one no longer opens the token's answers.
  const Bytes next = Exchange(core_);
  EXPECT_NE(next, session);
  EXPECT_EQ(core_.KeyExchanges(), 2);
  EXPECT_EQ(core_.Command(channel::Wrap(session, Hex("0084000008"), 64)), kChannelLost);
  EXPECT_TRUE(core_.TakeCommands().empty()) << "a command that does not unwrap is not carried out";
  // Not padded to 64, in clear, or before any key exchange: the same bare status.
  EXPECT_EQ(core_.Command(channel::Wrap(next, Hex("0084000008"), 8)), kChannelLost);
  EXPECT_EQ(core_.Command(Hex("0084000008")), kChannelLost);
  tokensim::usb::BankTokenCore fresh(std::make_unique<tokensim::BankToken>(), keys_.Parts());
  EXPECT_EQ(fresh.Command(channel::Wrap(next, Hex("0084000008"), 64)), kChannelLost);

  // A token made without the channel takes everything in clear.
  tokensim::usb::BankTokenCore clear(std::make_unique<tokensim::BankToken>(), keys_.Parts(), false);
  EXPECT_EQ(clear.Command(kKeyExchange), Hex("6D00"));
  EXPECT_EQ(clear.Command(Hex("0084000004")).size(), 6u);
}

TEST_F(BankTokenSim, TheLoginOutlivesKeyExchangesButNotThePower) {
  Bytes session = Exchange(core_);
  EXPECT_EQ(Send(core_, session, Hex("00A40400105155494C4C4D41524B2D514D504B0000")), Hex("83022001800221669000"));
  EXPECT_EQ(Send(core_, session, Hex("00A4000002A003")), Hex("8302A003800210009000"));
  EXPECT_EQ(Send(core_, session, Hex("80B0000004")), Hex("6982"));

  const std::string pin = tokensim::BankTokenOptions().userPin;
  ASSERT_EQ(Verify(core_, session, pin), Hex("9000"));
  session = Exchange(core_);
  EXPECT_EQ(Send(core_, session, Hex("80B0000004")), Hex("000000009000"));
  EXPECT_TRUE(core_.Token().UserVerified());

  core_.PowerOff();
  core_.PowerOn();
  EXPECT_FALSE(core_.Token().UserVerified());
  EXPECT_EQ(core_.Command(channel::Wrap(session, Hex("0084000008"), 64)), kChannelLost) << "the key went too";
}

TEST_F(BankTokenSim, PinBlocksAreCheckedForReal) {
  const Bytes session = Exchange(core_);
  const std::string pin = tokensim::BankTokenOptions().userPin;
  struct Case {
    const char* what;
    std::string pin;
    Bytes challenge;  // mixed into the block; empty: the token's own
    Bytes sw;
  };
  const Case cases[] = {
      {"a wrong PIN", "87654321", {}, Hex("63C5")},
      {"the right PIN mixed with another challenge", pin, Hex("0000000000000000"), Hex("63C4")},
      {"the right PIN", pin, {}, Hex("9000")},
      {"a PIN one character longer", pin + "9", {}, Hex("63C5")},
  };
  for (const Case& c : cases) EXPECT_EQ(Verify(core_, session, c.pin, c.challenge), c.sw) << c.what;
  // A block without a challenge before it does not open.
  const Bytes block(128, 0x01);
  EXPECT_EQ(Send(core_, session, oracle::Concat(Hex("84200B1180"), block)), Hex("6A80"));
  // The tries run out, and a blocked PIN stays blocked.
  for (int left = 4; left >= 0; --left) {
    EXPECT_EQ(Verify(core_, session, "00000000"), Bytes({0x63, static_cast<uint8_t>(0xC0 | left)}));
  }
  EXPECT_EQ(Verify(core_, session, pin), Hex("6983"));
}

TEST_F(BankTokenSim, TheButtonDecidesWhatWaitsForIt) {
  using Button = tokensim::BankToken::Button;
  tokensim::BankToken& token = core_.Token();
  const Bytes session = Exchange(core_);
  const std::string pin = tokensim::BankTokenOptions().userPin;
  EXPECT_FALSE(token.PushButton(Button::kPress)) << "nothing waits";
  token.SetNeedsButton(true);
  struct Case {
    const char* what;
    Button button;
    Bytes state;  // the button state the decision shows, once
    bool verified;
  };
  const Case cases[] = {
      {"cancelled", Button::kCancel, Hex("086F89"), false},
      {"refused", Button::kRefuse, Hex("046F87"), false},
      {"a PIN error", Button::kPinError, Hex("0263C5"), false},
      {"pressed", Button::kPress, Hex("019000"), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Verify(core_, session, pin), Hex("9001")) << c.what;
    EXPECT_EQ(Send(core_, session, Hex("8036000003")), Hex("0090019000")) << c.what;
    ASSERT_TRUE(token.PushButton(c.button)) << c.what;
    EXPECT_EQ(Send(core_, session, Hex("8036000003")), oracle::Concat(c.state, Hex("9000"))) << c.what;
    EXPECT_EQ(Send(core_, session, Hex("8036000003")), Hex("0090009000")) << c.what;
    EXPECT_EQ(token.UserVerified(), c.verified) << c.what;
  }

  // A deciphering keeps its result for 80 5E after the press.
  ASSERT_EQ(Send(core_, session, Hex("002201B80484020223")), Hex("9000"));
  const Bytes publicKey = Send(core_, session, Hex("0046000002040000"));
  ASSERT_EQ(Bytes(publicKey.end() - 2, publicKey.end()), Hex("9000"));
  ASSERT_EQ(Send(core_, session, Hex("002281B80780018084020223")), Hex("9000"));
  const Bytes block = oracle::Concat(Hex("00"), Bytes(127, 0x42));
  ASSERT_EQ(Send(core_, session, oracle::Concat(Hex("002A808680"), block)), Hex("9001"));
  ASSERT_TRUE(token.PushButton(Button::kPress));
  EXPECT_EQ(Send(core_, session, Hex("8036000003")), Hex("0169829000"));
  const Bytes result = Send(core_, session, Hex("805E000000"));
  EXPECT_EQ(result.size(), 130u);
  EXPECT_EQ(Bytes(result.end() - 2, result.end()), Hex("9000"));
  EXPECT_EQ(Send(core_, session, Hex("805E000000")), Hex("6985")) << "the result is handed out once";
}

TEST_F(BankTokenSim, TheDeviceInformationCarriesTheSerialAsTheHeaderDoes) {
  tokensim::BankTokenOptions options;
  options.serial = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  tokensim::usb::BankTokenCore core(std::make_unique<tokensim::BankToken>(options), keys_.Parts());
  const Bytes session = Exchange(core);
  const Bytes info = Send(core, session, Hex("80FC020020"));
  ASSERT_EQ(info.size(), 34u);
  EXPECT_EQ(std::string(info.begin() + 16, info.begin() + 32), "123456789ABCDEF0");
  EXPECT_EQ(Send(core, session, Hex("80FC020004")), Hex("4252544D9000"));
  EXPECT_EQ(Send(core, session, Hex("80EA000008")), Hex("123456789ABCDEF09000"));
}

TEST_F(BankTokenSim, TheTraceNeverShowsAPinBlock) {
  char path[] = "/tmp/talmor-banklog-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  auto log = tokensim::ApduLog::OpenFile(path, error);
  ASSERT_NE(log, nullptr) << error;
  core_.SetLog(log.get());
  const Bytes session = Exchange(core_);
  ASSERT_EQ(Verify(core_, session, tokensim::BankTokenOptions().userPin), Hex("9000"));
  core_.SetLog(nullptr);
  log.reset();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  const std::string trace = text.str();
  // The command decrypted and as it crossed the bus, each once, without its bytes.
  EXPECT_NE(trace.find("> 84 20 0B 11 Lc=128 [128 bytes masked]"), std::string::npos) << trace;
  EXPECT_NE(trace.find("raw > 192 bytes (masked)"), std::string::npos) << trace;
  // Other commands appear whole, decrypted and raw.
  EXPECT_NE(trace.find("> 80 E6 2F 01"), std::string::npos) << trace;
  EXPECT_NE(trace.find("raw > 64 bytes "), std::string::npos) << trace;
}

// The kills of the store's tables on the bank token, and what its files hold to look at:
// the write made and the one refused alike.
TEST(BankTokenFaults, TheKthWriteFromNowKillsAProcess) {
  tokensim::BankToken token;
  ASSERT_EQ(token.Transmit(Hex("00A40400105155494C4C4D41524B2D514D504B0000")), Hex("83022001800221669000"));
  ASSERT_EQ(token.Transmit(Hex("00A4000002A002")).size(), 10u);
  ExpectWritesKillProcesses(
      {[&](uint8_t value) { return token.Transmit(oracle::Concat(Hex("80D6000002"), Bytes{value, value})); },
       [&] { return token.Transmit(Hex("80B0000002")); },
       [&](const std::string& text) { return token.AddFaults(text); }});

  const auto area = token.FileContent(0xA002);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(Bytes(area->begin(), area->begin() + 3), Hex("333300"));
  EXPECT_EQ(area->size(), 0x2000u);
  EXPECT_EQ(token.FileContent(0xA001).value_or(Bytes{}).size(), 474u);
  EXPECT_FALSE(token.FileContent(0x2001).has_value()) << "an application is no file to show";
  EXPECT_FALSE(token.FileContent(0xA004).has_value());
}

TEST_F(BankTokenSim, ADeviceKeyTheSettingsDoNotNameIsRefused) {
  char path[] = "/tmp/talmor-bankkey-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string simKey = std::string(TALMOR_TEST_SOURCE_DIR) + "/tools/tokensim/keys/bank_device_auth.pem";
  const std::string projectSettings = std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf";
  std::string error;
  // The project's settings name the simulator's key.
  EXPECT_TRUE(tokensim::BankTokenSettings::Load(projectSettings, simKey, error)) << error;
  // A test's settings name another key.
  EXPECT_FALSE(tokensim::BankTokenSettings::Load(keys_.Path(), simKey, error));
  EXPECT_NE(error.find("is not the one"), std::string::npos) << error;
  keys_.Write(BankKeys::Hex(keys_.Modulus()), "");
  EXPECT_FALSE(tokensim::BankTokenSettings::Load(keys_.Path(), simKey, error));
  EXPECT_NE(error.find("device_auth_exponent"), std::string::npos) << error;

  // The bus program checks its settings before it serves anything.
  keys_.Write(BankKeys::Hex(keys_.Modulus()), BankKeys::Hex(keys_.Exponent()));
  const std::string binary = std::string(TALMOR_TEST_BINARY_DIR) + "/tools/tokensim/tokensim-usb";
  std::vector<std::string> args = {binary,  "--socket", std::string(path) + ".sock", "--settings", keys_.Path(),
                                   "--log", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, path, O_WRONLY | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(text.str().find("is not the one"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace talmor::test
