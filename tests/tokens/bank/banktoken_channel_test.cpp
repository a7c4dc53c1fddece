// The bank token's session channel, judged by OpenSSL: the key exchange and what the
// driver makes of each way a token can answer it, the wrapped bytes of commands of every
// length class, the unwrapping of answers, and the commands that the driver's own forms
// of the APDU layer build (the challenge-encrypting kind, the challenge of a secured
// command). The token is a script on the simulated USB bus in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "banktoken_harness.h"
#include "support/InProcessUsbBus.h"
#include "tokens/ApduSerializer.h"

namespace talmor::test {
namespace {

using oracle::Hex;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class BankChannel : public ::testing::Test, protected InProcessBankToken {
 protected:
  BankChannel() : InProcessBankToken(4) { core_ = Plug(std::make_unique<ScriptedBankCore>(keys_, session_)); }

  Bytes Wrap(const Bytes& command) {
    Bytes out(MassStorageTunnel::kAreaSize + 64, 0xEE);
    unsigned long len = MassStorageTunnel::kAreaSize;
    EXPECT_TRUE(token_.WrapCommand(command.data(), command.size(), out.data(), &len));
    out.resize(len);
    return out;
  }

  // A session key as a token makes one: its first byte is the 01 of the opened block.
  const Bytes session_ = Hex("01A7C3590E6B2DF4");
  ScriptedBankCore* core_ = nullptr;
};

TEST_F(BankChannel, WrappedCommandsAreSingleDesUnderTheRollingKey) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  ASSERT_TRUE(token_.ChannelOn());
  struct Case {
    size_t length;
    size_t wrapped;
  };
  // 63 bytes fill one block with the 80; 64 need a whole block more; 4102, the longest
  // command, ends in the tunnel's 4160.
  const Case cases[] = {{5, 64}, {63, 64}, {64, 128}, {65, 128}, {4102, 4160}};
  for (const Case& c : cases) {
    const Bytes command = Pattern(c.length, static_cast<uint8_t>(c.length));
    const Bytes wrapped = Wrap(command);
    ASSERT_EQ(wrapped.size(), c.wrapped) << c.length;
    EXPECT_EQ(wrapped, channel::Wrap(session_, command, 64)) << c.length;
    EXPECT_EQ(channel::Unwrap(session_, wrapped), command) << c.length;
  }

  // The second block is encrypted under the first ciphertext block XOR the session key,
  // not under the session key itself.
  const Bytes command = Pattern(40, 1);
  const Bytes wrapped = Wrap(command);
  const Bytes second(command.begin() + 8, command.begin() + 16);
  const Bytes rolled = channel::Xor(Bytes(wrapped.begin(), wrapped.begin() + 8), session_);
  EXPECT_EQ(Bytes(wrapped.begin() + 8, wrapped.begin() + 16), oracle::EcbEncrypt(rolled, second));
  EXPECT_NE(Bytes(wrapped.begin() + 8, wrapped.begin() + 16), oracle::EcbEncrypt(session_, second));

  // The key exchange itself always goes in clear; a room too small is refused.
  const Bytes exchange = Hex("0047474B80");
  EXPECT_EQ(Wrap(exchange), exchange);
  Bytes small(63);
  unsigned long room = small.size();
  EXPECT_FALSE(token_.WrapCommand(command.data(), command.size(), small.data(), &room));
}

TEST_F(BankChannel, AnswersUnwrapOnlyWithTheirMark) {
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  struct Case {
    const char* what;
    Bytes received;
    bool ok;
    Bytes plain;
  };
  const Bytes data = Pattern(21, 7);
  Bytes withStatus = data;
  withStatus.insert(withStatus.end(), {0x90, 0x00});
  const Case cases[] = {
      {"data and status", channel::Wrap(session_, withStatus, 8), true, withStatus},
      {"a bare status, 80 and five zeros", channel::Encrypt(session_, Hex("9000800000000000")), true, Hex("9000")},
      {"a whole block of padding", channel::Encrypt(session_, Hex("01020304050690008000000000000000")), true,
       Hex("0102030405069000")},
      {"last byte not the mark", channel::Encrypt(session_, Hex("900080000000005A")), false, {}},
      {"nothing but zeros", channel::Encrypt(session_, Bytes(16, 0x00)), false, {}},
      {"under another key", channel::Wrap(Hex("0102030405060708"), withStatus, 8), false, {}},
      {"a bare status in clear", Hex("6988"), true, Hex("6988")},
      {"another length in clear", Pattern(13, 3), true, Pattern(13, 3)},
  };
  for (const Case& c : cases) {
    Bytes out(64, 0xEE);
    unsigned long len = out.size();
    const bool ok = token_.UnwrapResponse(c.received.data(), c.received.size(), out.data(), &len);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok && c.ok) EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.plain) << c.what;
  }
  // The plain answer must fit the room it is given.
  const Bytes wrapped = channel::Wrap(session_, withStatus, 8);
  Bytes out(withStatus.size() - 1);
  unsigned long len = out.size();
  EXPECT_FALSE(token_.UnwrapResponse(wrapped.data(), wrapped.size(), out.data(), &len));
}

TEST_F(BankChannel, TheKeyExchangeOpensTheChannelOrRefusesTheToken) {
  struct Case {
    const char* what;
    std::function<Bytes(const ScriptedBankCore&)> answer;
    CK_RV exchange;  // what OpenSecureChannel returns
    bool channel;
  };
  auto sealed = [this](const Bytes& opened) {
    Bytes out = keys_.Seal(opened);
    out.insert(out.end(), {0x90, 0x00});
    return out;
  };
  Bytes wrongMark = Pattern(128, 9);
  wrongMark[0] = 0x02;
  const Case cases[] = {
      {"9000 and a block that opens to 01 ..", [](const ScriptedBankCore& c) { return c.SealedAnswer(c.Session()); },
       CKR_OK, true},
      {"6D00: a token without the channel", [](const ScriptedBankCore&) { return Hex("6D00"); }, CKR_OK, false},
      {"6F87", [](const ScriptedBankCore&) { return Hex("6F87"); }, 0x80426F87, false},
      {"another status", [](const ScriptedBankCore&) { return Hex("6A86"); }, CKR_DEVICE_ERROR, false},
      {"a short answer",
       [](const ScriptedBankCore& c) {
         Bytes a = c.SealedAnswer(c.Session());
         a.erase(a.begin());
         return a;
       },
       CKR_DEVICE_ERROR, false},
      {"a long answer",
       [](const ScriptedBankCore& c) {
         Bytes a = c.SealedAnswer(c.Session());
         a.insert(a.begin(), 0x00);
         return a;
       },
       CKR_DEVICE_ERROR, false},
      {"a block that opens to 02 ..", [&](const ScriptedBankCore&) { return sealed(wrongMark); }, CKR_DEVICE_ERROR,
       false},
  };
  for (const Case& c : cases) {
    core_->keyExchange = [&](const Bytes&) { return c.answer(*core_); };
    CTokenh5kPlov token(nullptr, FormatUsbLocation(location_), true);
    ASSERT_EQ(token.OpenUsbDevice(), CKR_OK) << c.what;
    EXPECT_EQ(token.OpenSecureChannel(), c.exchange) << c.what;
    EXPECT_EQ(token.ChannelOn(), c.channel) << c.what;
    token.CloseDevice();
    // The slot's open keeps a token only once its channel stands.
    EXPECT_EQ(token.OpenDevice(), c.exchange == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR) << c.what;
    token.CloseDevice();
  }
}

TEST_F(BankChannel, ATokenWithoutTheChannelGetsEveryCommandInClear) {
  core_->keyExchange = [](const Bytes&) { return Hex("6D00"); };
  core_->answer = [](const Bytes&) { return Hex("01020304050607089000"); };
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  ASSERT_FALSE(token_.ChannelOn());
  unsigned char random[8] = {};
  ASSERT_EQ(token_.GenerateRandom(random, sizeof random), CKR_OK);
  EXPECT_EQ(Bytes(random, random + 8), Hex("0102030405060708"));
  EXPECT_EQ(core_->commands.back(), Hex("0084000008"));
}

TEST_F(BankChannel, TheConfiguredKeyMustBeAUsableRsaKey) {
  struct Case {
    const char* what;
    std::string modulus, exponent;
    CK_RV rv;
  };
  const std::string modulus = BankKeys::Hex(keys_.Modulus());
  const Case cases[] = {
      {"no modulus", "", "00010001", CKR_GENERAL_ERROR},
      {"no exponent", modulus, "", CKR_GENERAL_ERROR},
      {"a modulus of 127 bytes", modulus.substr(2), "00010001", CKR_ARGUMENTS_BAD},
      {"an exponent of 3 bytes", modulus, "010001", CKR_ARGUMENTS_BAD},
      {"an even exponent", modulus, "00000002", CKR_ARGUMENTS_BAD},
  };
  ASSERT_EQ(token_.OpenUsbDevice(), CKR_OK);
  for (const Case& c : cases) {
    keys_.Write(c.modulus, c.exponent);
    const size_t before = core_->commands.size();
    EXPECT_EQ(token_.OpenSecureChannel(), c.rv) << c.what;
    EXPECT_FALSE(token_.ChannelOn()) << c.what;
    EXPECT_EQ(core_->commands.size(), before + 1) << c.what << ": the exchange itself was sent";
  }
}

TEST_F(BankChannel, SecuredCommandsFetchTheirChallengeAndKindThreeEncryptsIt) {
  core_->keyExchange = [](const Bytes&) { return Hex("6D00"); };
  const Bytes challenge = Hex("1122334455667788");
  uint16_t challengeStatus = 0x9000;
  core_->answer = [&](const Bytes& command) {
    if (command == Hex("0084000008")) {
      if (challengeStatus != 0x9000)
        return Bytes{static_cast<uint8_t>(challengeStatus >> 8), static_cast<uint8_t>(challengeStatus)};
      return oracle::Concat(challenge, Hex("9000"));
    }
    return Hex("9000");
  };
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  const Bytes key8 = Hex("0F1E2D3C4B5A6978");
  const Bytes data = Pattern(8, 5);
  const ApduCommand command(0x84, 0xEE, 0x00, 0x00, data.size(), data.data(), 0);

  // Kind 1 over the bank token: the challenge is the MAC's initial value.
  EXPECT_EQ(token_.SendApdu(command, nullptr, nullptr, key8.data(), key8.size(), kSmMac, 100000), 0x9000);
  const Bytes macInput = oracle::Concat(Hex("84EE00000C"), data);
  EXPECT_EQ(core_->commands.back(), oracle::Concat(macInput, oracle::Mac(key8, challenge, macInput)));

  // A challenge refused with 6F87 refuses the command with 6F87; any other refusal is a
  // transport failure. The command itself is not sent.
  for (const auto& [status, expected] : {std::pair<uint16_t, uint16_t>{0x6F87, 0x6F87}, {0x6A86, 0xFFFF}}) {
    challengeStatus = status;
    const size_t before = core_->commands.size();
    EXPECT_EQ(token_.SendApdu(command, nullptr, nullptr, key8.data(), key8.size(), kSmMac, 100000), expected);
    EXPECT_EQ(core_->commands.size(), before + 1);
  }

  // Kind 3: the length byte is the padded length of Lc + 1, the challenge encrypted under
  // the key overwrites the first data bytes, and no MAC follows.
  struct Case {
    size_t lc;
    Bytes key;
    uint8_t lengthByte;
  };
  const Case cases[] = {{8, key8, 16}, {7, key8, 16}, {20, Hex("00112233445566778899AABBCCDDEEFF"), 24}};
  for (const Case& c : cases) {
    const Bytes bytes = Pattern(c.lc, 3);
    const ApduCommand kind3(0x80, 0x50, 0x01, 0x02, bytes.size(), bytes.data(), 0);
    unsigned char out[4102] = {};
    unsigned long len = sizeof out;
    ASSERT_EQ(token_.BuildApdu(kind3, out, &len, c.key.data(), c.key.size(), challenge.data(), kSmEncryptChallenge),
              CKR_OK);
    Bytes expected = Hex("80500102");
    expected.push_back(c.lengthByte);
    Bytes body = bytes;
    body.resize(c.lengthByte, 0x00);
    const Bytes encrypted = oracle::EcbEncrypt(c.key, challenge);
    std::copy(encrypted.begin(), encrypted.end(), body.begin());
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(Bytes(out, out + len), expected) << c.lc;
  }
  unsigned char out[4102];
  unsigned long len = sizeof out;
  const Bytes key24(24, 0x42);
  EXPECT_EQ(token_.BuildApdu(command, out, &len, key24.data(), key24.size(), challenge.data(), kSmEncryptChallenge),
            CKR_ARGUMENTS_BAD);
  len = sizeof out;
  EXPECT_EQ(token_.BuildApdu(command, out, &len, key8.data(), key8.size(), challenge.data(), 4), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace talmor::test
