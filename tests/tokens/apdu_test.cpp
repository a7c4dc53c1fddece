/*
 * Checks the exact bytes SerializeApdu produces, the way ApduCommand keeps its data and Lc, and
 * the exchange SendApdu runs with a token. Expected encodings are either written out in hex or
 * rebuilt with OpenSSL, so the serialiser is not measured against its own cryptography. Encode
 * turns a refusal into an empty result, which lets the tests compare whole byte strings or just
 * test for emptiness. The SendApdu tests queue answers first, in the order the exchange will
 * consume them, then call it and look at the bytes recorded in the token's sent list.
 */
#include <gtest/gtest.h>

#include "support/ScriptedToken.h"
#include "tokens/ApduCommand.h"
#include "tokens/ApduSerializer.h"
#include "support/OpenSslOracle.h"

namespace {

using talmor::test::ScriptedToken;
using talmor::test::oracle::Bytes;
using talmor::test::oracle::Concat;
using talmor::test::oracle::Hex;
using talmor::test::oracle::RandomBytes;
namespace oracle = talmor::test::oracle;


// The bytes run 1, 8, 15 and so on, wrapping modulo 256. As 7 is odd, no value repeats within 256
// bytes, so a lost, shifted or swapped byte changes the comparison.
Bytes Filled(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

// The header must be hex for at least four bytes, since h[0] to h[3] are read unchecked. Lc is
// taken from the data, so a test that needs a wrong Lc has to change the field afterwards.
ApduCommand Command(const char* header, const Bytes& data, uint64_t le) {
  const Bytes h = Hex(header);
  return ApduCommand(h[0], h[1], h[2], h[3], data.size(), data.empty() ? nullptr : data.data(), le);
}

// Encodes with the serialiser into a 4160-byte buffer; empty when refused.
Bytes Encode(const ApduCommand& cmd, const Bytes& key = {}, const Bytes& iv = Bytes(8), unsigned int kind = 0,
             unsigned long capacity = 4160) {
  // The length goes in as the room available and comes back as the encoded length, so the buffer
  // is cut to it before the comparison. No accepted command in these tests encodes to zero bytes,
  // so empty can stand for refusal.
  Bytes out(capacity);
  unsigned long len = capacity;
  if (SerializeApdu(cmd, out.data(), &len, key.empty() ? nullptr : key.data(), key.size(), iv.data(), kind) !=
      CKR_OK) {
    return {};
  }
  out.resize(len);
  return out;
}

// What a MACed command must look like, built with OpenSSL: header, Lc + 4, data, MAC.
Bytes ExpectedMac(const char* header, const Bytes& data, const Bytes& key, const Bytes& iv) {
  // Lc is raised by the four MAC bytes before the MAC is computed, so the MAC covers the raised
  // value. With data 3F 00 the MAC input is 84 EE 00 00 06 3F 00. The one-byte cast holds for up
  // to 251 data bytes.
  Bytes body = Concat(Hex(header), {static_cast<unsigned char>(data.size() + 4)});
  body = Concat(body, data);
  return Concat(body, oracle::Mac(key, iv, body));
}

// Encryption and MAC: Lc || data padded by method 2 and encrypted in ECB, then MACed.
Bytes ExpectedEncryptMac(const char* header, const Bytes& data, const Bytes& key, const Bytes& iv) {
  // The original length is encrypted along with the data, while the outer length byte counts
  // ciphertext plus MAC. The MAC is taken over the ciphertext, not the plain data, so the order of
  // these steps matters.
  const Bytes plain = oracle::Pad2(Concat({static_cast<unsigned char>(data.size())}, data));
  const Bytes cipher = oracle::EcbEncrypt(key, plain);
  Bytes body = Concat(Hex(header), {static_cast<unsigned char>(cipher.size() + 4)});
  body = Concat(body, cipher);
  return Concat(body, oracle::Mac(key, iv, body));
}

// Lc and Le each pick their own length form: one byte up to 255, otherwise a zero and two bytes.
// So Lc 192 stays C0 while its Le 256 becomes 00 01 00, and Lc 256 takes three bytes while its Le
// 1 takes one. With data and Le 0 nothing follows the data; the lone zero byte appears just for a
// bare header.
TEST(ApduSerializer, PlainLengthForms) {
  const Bytes d192 = Filled(192);
  const Bytes d255 = Filled(255);
  const Bytes d256 = Filled(256);
  const Bytes d1024 = Filled(1024);
  const struct {
    const char* what;
    ApduCommand cmd;
    Bytes expected;
  } cases[] = {
      {"header only gets a zero fifth byte", Command("80EA0002", {}, 0), Hex("80EA000200")},
      {"Le only", Command("80EA0000", {}, 8), Hex("80EA000008")},
      {"Le 256 without data", Command("00B00000", {}, 256), Hex("00B00000000100")},
      {"Lc 1 and Le 255", Command("00A40000", {0x3F}, 255), Hex("00A40000013FFF")},
      {"Lc 255: one length byte", Command("00D60000", d255, 0), Concat(Hex("00D60000FF"), d255)},
      {"Lc 256: three length bytes", Command("00D60000", d256, 0), Concat(Hex("00D60000000100"), d256)},
      {"Lc 1024 file update piece", Command("00D60000", d1024, 0), Concat(Hex("00D60000000400"), d1024)},
      {"Lc 192 and Le 256", Command("80F80000", d192, 256),
       Concat(Concat(Hex("80F80000C0"), d192), Hex("000100"))},
      {"Lc 256 and Le 1", Command("80F80000", d256, 1), Concat(Concat(Hex("80F80000000100"), d256), Hex("01"))},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.cmd), c.expected) << c.what;
}

TEST(ApduSerializer, MacAndEncryptionMatchOpenSsl) {
  const Bytes iv = RandomBytes(8);
  for (size_t keyLen : {8u, 16u}) {
    SCOPED_TRACE(keyLen);
    const Bytes key = RandomBytes(keyLen);

    // Erase of the master file: 84 EE 00 00 06 3F 00 and the MAC; the Le is never sent.
    const Bytes erase = Encode(Command("84EE0000", {0x3F, 0x00}, 2), key, iv, 1);
    EXPECT_EQ(erase, ExpectedMac("84EE0000", {0x3F, 0x00}, key, iv));
    // Four header bytes, Lc, two data bytes and four MAC bytes; a transmitted Le would make it
    // longer.
    EXPECT_EQ(erase.size(), 11u);

    // The header and Lc add five bytes to the 250. Lc goes out as 254, so it still fits one byte.
    const Bytes big = Filled(250);  // the largest MAC input: 255 bytes
    EXPECT_EQ(Encode(Command("84E00000", big, 0), key, iv, 1), ExpectedMac("84E00000", big, key, iv));

    // Lc 18 -> 24 bytes of ciphertext, byte 4 = 28, 33 bytes in all.
    const Bytes pin = Filled(18);
    const Bytes write = Encode(Command("84F40B00", pin, 0), key, iv, 2);
    EXPECT_EQ(write, ExpectedEncryptMac("84F40B00", pin, key, iv));
    EXPECT_EQ(write.size(), 33u);
    EXPECT_EQ(write[4], 28);

    // Lc 7: Lc + 1 = 8 needs a whole padding block, so 16 bytes are encrypted.
    const Bytes seven = Filled(7);
    const Bytes w7 = Encode(Command("84F40000", seven, 0), key, iv, 2);
    EXPECT_EQ(w7, ExpectedEncryptMac("84F40000", seven, key, iv));
    EXPECT_EQ(w7[4], 20);
  }
  // The largest encryptions each work area takes.
  const Bytes key8 = RandomBytes(8);
  const Bytes key16 = RandomBytes(16);
  // 126 data bytes and the length byte make 127, and the mandatory 80 fills the block at exactly
  // 128. One more data byte would pad to 136.
  EXPECT_EQ(Encode(Command("84F40000", Filled(126), 0), key8, iv, 2),
            ExpectedEncryptMac("84F40000", Filled(126), key8, iv));
  // 247 bytes pad to 248, giving a MAC input of 253. One more data byte would pad to 256 and push
  // the MAC input to 261, past the 255 limit.
  EXPECT_EQ(Encode(Command("84F40000", Filled(246), 0), key16, iv, 2),
            ExpectedEncryptMac("84F40000", Filled(246), key16, iv));
}

// Many cases sit one step past a limit that the tests above reach. Encode hides the error code, so
// these cases prove that a command is refused, not which code is returned.
TEST(ApduSerializer, RefusesWhatItCannotEncodeSafely) {
  const Bytes iv(8);
  const Bytes key8 = RandomBytes(8);
  const Bytes key16 = RandomBytes(16);
  const Bytes key24 = RandomBytes(24);
  ApduCommand lcMismatch = Command("00D60000", Filled(10), 0);
  lcMismatch.lc = 11;
  ApduCommand lcBeyondData = Command("00D60000", Filled(10), 0);
  // 4000 would fit the 4160-byte buffer, so a check of the output room alone would not catch it;
  // Lc has to be compared with the data actually held.
  lcBeyondData.lc = 4000;
  // For the size cases, 4154 data bytes plus four header and three Lc bytes make 4161. With 4153
  // the buffer is exactly full, leaving no room for the Le byte. The short MAC buffer offers 10
  // bytes where 11 are needed.
  const struct {
    const char* what;
    ApduCommand cmd;
    Bytes key;
    unsigned int kind;
    unsigned long capacity;
  } cases[] = {
      {"Lc larger than the data", lcMismatch, {}, 0, 4160},
      {"Lc far beyond the data", lcBeyondData, {}, 0, 4160},
      {"longer than the buffer", Command("00D60000", Filled(4154), 0), {}, 0, 4160},
      {"Le does not fit", Command("00D60000", Filled(4153), 1), {}, 0, 4160},
      {"header only into four bytes", Command("80EA0002", {}, 0), {}, 0, 4},
      {"Le beyond three bytes", Command("00B00000", {}, 0x1000000), {}, 0, 4160},
      {"MAC input of 256 bytes", Command("84E00000", Filled(251), 0), key8, 1, 4160},
      {"MAC without data", Command("84EE0000", {}, 2), key8, 1, 4160},
      {"MAC without key", Command("84EE0000", {0x3F, 0x00}, 0), {}, 1, 4160},
      {"MAC with a 24-byte key", Command("84EE0000", {0x3F, 0x00}, 0), key24, 1, 4160},
      {"MAC beyond the buffer", Command("84EE0000", {0x3F, 0x00}, 0), key8, 1, 10},
      {"single-DES encryption over 128 bytes", Command("84F40000", Filled(127), 0), key8, 2, 4160},
      {"triple-DES MAC input over 255 bytes", Command("84F40000", Filled(247), 0), key16, 2, 4160},
      {"encryption without data", Command("84F40000", {}, 0), key16, 2, 4160},
      {"encryption with a 24-byte key", Command("84F40000", Filled(18), 0), key24, 2, 4160},
      {"kind 3", Command("84F40000", Filled(18), 0), key16, 3, 4160},
      {"kind 7", Command("00A40000", {0x3F}, 0), {}, 7, 4160},
  };
  for (const auto& c : cases) EXPECT_TRUE(Encode(c.cmd, c.key, iv, c.kind, c.capacity).empty()) << c.what;
}

TEST(ApduCommand, ConstructionCopiesLcBytesAndSetDataKeepsLc) {
  const Bytes data = Filled(6);
  // Six bytes are available but Lc is 2, so the constructor must copy just the first two.
  ApduCommand cmd(0x00, 0xA4, 0x00, 0x00, 2, data.data(), 0);
  EXPECT_EQ(cmd.data, Bytes(data.begin(), data.begin() + 2));
  cmd.SetData(data.data(), 6);
  EXPECT_EQ(cmd.data, data);
  EXPECT_EQ(cmd.lc, 2u);
  EXPECT_TRUE(Encode(cmd).empty()) << "Lc no longer matches the data";
  // A null pointer with Lc 4 must leave the data empty instead of keeping the six bytes from
  // before.
  cmd.Set(0x80, 0xEA, 0x00, 0x02, 4, nullptr, 0);
  EXPECT_TRUE(cmd.data.empty());
  EXPECT_EQ(cmd.cla, 0x80u);
}

// --- SendApdu over a scripted transport ------------------------------------------------

class SendApduTest : public ::testing::Test {
 protected:
  uint16_t Send(const ApduCommand& cmd, unsigned char* answer, unsigned long* answerLen, const Bytes& key = {},
                unsigned int kind = 0) {
    return token_.SendApdu(cmd, answer, answerLen, key.empty() ? nullptr : key.data(), key.size(), kind, 10000);
  }
  // GoogleTest builds a new fixture for each test, so the queue and the sent list start fresh, but
  // they carry over between calls inside one test.
  ScriptedToken token_;
};

TEST_F(SendApduTest, PlainCommandReturnsDataAndStatusWord) {
  token_.QueueAnswer(Hex("0102030405060708" "9000"));
  unsigned char answer[16] = {};
  // On entry this is the room in the answer buffer, on return the data length without the status
  // word: ten bytes received give 8.
  unsigned long len = sizeof answer;
  EXPECT_EQ(Send(Command("80EA0000", {}, 8), answer, &len), 0x9000);
  ASSERT_EQ(token_.sent.size(), 1u);
  EXPECT_EQ(token_.sent[0], Hex("80EA000008"));
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(Bytes(answer, answer + 8), Hex("0102030405060708"));

  token_.QueueAnswer(Hex("6A82"));
  EXPECT_EQ(Send(Command("00A40000", {0x2F, 0x01}, 0), nullptr, nullptr), 0x6A82);
}

TEST_F(SendApduTest, SecuredCommandsAreMacedUnderTheChallenge) {
  for (unsigned int kind : {1u, 2u}) {
    for (size_t keyLen : {8u, 16u}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " key " << keyLen);
      // A new token for each combination keeps the count of sent commands at exactly two and
      // leaves no queued answer behind for the next round.
      ScriptedToken token;
      const Bytes key = RandomBytes(keyLen);
      const Bytes challenge = RandomBytes(8);
      const Bytes data = Filled(18);
      // The first answer serves the challenge request, the second the secured command. The
      // challenge then becomes the initial value of the MAC.
      token.QueueAnswer(Concat(challenge, Hex("9000")));
      token.QueueAnswer(Hex("9000"));
      EXPECT_EQ(token.SendApdu(Command("84F40B00", data, 0), nullptr, nullptr, key.data(), key.size(), kind, 10000),
                0x9000);
      ASSERT_EQ(token.sent.size(), 2u);
      EXPECT_EQ(token.sent[0], Hex("0084000008"));
      EXPECT_EQ(token.sent[1], kind == 1 ? ExpectedMac("84F40B00", data, key, challenge)
                                         : ExpectedEncryptMac("84F40B00", data, key, challenge));
    }
  }
}

TEST_F(SendApduTest, ShortChallengeIsZeroFilled) {
  const Bytes key = RandomBytes(8);
  token_.QueueAnswer(Hex("A1B2C3D4" "9000"));
  token_.QueueAnswer(Hex("9000"));
  EXPECT_EQ(Send(Command("84EE0000", {0x3F, 0x00}, 2), nullptr, nullptr, key, 1), 0x9000);
  ASSERT_EQ(token_.sent.size(), 2u);
  // The four missing challenge bytes are zeros on the right, so the received bytes keep their
  // places in the initial value.
  EXPECT_EQ(token_.sent[1], ExpectedMac("84EE0000", {0x3F, 0x00}, key, Hex("A1B2C3D400000000")));
}

// 0xFFFF reports a failed challenge or transport, 0xFFFE a command refused before anything is
// sent.
TEST_F(SendApduTest, FailedChallengeOrRefusedCommandSendsNothingFurther) {
  const Bytes key = RandomBytes(16);
  const ApduCommand erase = Command("84EE0000", {0x3F, 0x00}, 2);

  token_.QueueAnswer(Hex("6D00"));
  EXPECT_EQ(Send(erase, nullptr, nullptr, key, 1), 0xFFFF) << "challenge refused";
  token_.QueueAnswer(Concat(RandomBytes(9), Hex("9000")));
  EXPECT_EQ(Send(erase, nullptr, nullptr, key, 1), 0xFFFF) << "challenge longer than 8 bytes";
  token_.QueueFailure(CKR_DEVICE_ERROR);
  EXPECT_EQ(Send(erase, nullptr, nullptr, key, 2), 0xFFFF) << "transport failed on the challenge";
  EXPECT_EQ(token_.sent.size(), 3u) << "only the three challenges went out";

  token_.sent.clear();
  const Bytes key24 = RandomBytes(24);
  // The refusal comes before the challenge request, so not even 00 84 00 00 08 goes out.
  EXPECT_EQ(Send(erase, nullptr, nullptr, key24, 1), 0xFFFE);
  EXPECT_EQ(Send(erase, nullptr, nullptr, key24, 2), 0xFFFE);
  ApduCommand mismatch = erase;
  mismatch.lc = 3;
  EXPECT_EQ(Send(mismatch, nullptr, nullptr), 0xFFFE);
  EXPECT_TRUE(token_.sent.empty()) << "a refused command reaches no card";
}

TEST_F(SendApduTest, AnswerSplitting) {
  const ApduCommand read = Command("00B00000", {}, 16);
  unsigned char buf[4];

  // Exactly the status word: empty data.
  token_.QueueAnswer(Hex("9000"));
  unsigned long len = sizeof buf;
  EXPECT_EQ(Send(read, buf, &len), 0x9000);
  EXPECT_EQ(len, 0u);

  // Data larger than the caller's buffer: 0xFFFD, the needed length, the buffer untouched.
  std::fill(buf, buf + 4, 0x5A);
  token_.QueueAnswer(Hex("0102030405" "9000"));
  // The previous call wrote 0 here, so the room has to be set again before each call that passes
  // the buffer.
  len = sizeof buf;
  // This value replaces the token's own 9000, and the length still tells the caller that five
  // bytes are needed.
  EXPECT_EQ(Send(read, buf, &len), 0xFFFD);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0x5A));

  // No buffer but a length pointer: the length alone.
  token_.QueueAnswer(Hex("010203" "6282"));
  len = 0;
  // A null buffer with length 0 does not count as too small: the token's own status comes back.
  EXPECT_EQ(Send(read, nullptr, &len), 0x6282);
  EXPECT_EQ(len, 3u);

  // Transport failures and answers too short to hold a status word.
  token_.QueueFailure(CKR_DEVICE_REMOVED);
  EXPECT_EQ(Send(read, nullptr, nullptr), 0xFFFF);
  token_.QueueAnswer(Hex("90"));
  EXPECT_EQ(Send(read, nullptr, nullptr), 0xFFFF);
  token_.QueueAnswer({});
  EXPECT_EQ(Send(read, nullptr, nullptr), 0xFFFF);
  // A transport claiming more than the answer buffer holds is not believed.
  token_.QueueOverlongClaim(5000);
  EXPECT_EQ(Send(read, nullptr, nullptr), 0xFFFF);
}

TEST_F(SendApduTest, LargerAnswerBufferForTheBankToken) {
  // 4164 data bytes and the status word exactly fill the 4166-byte capacity passed below, while
  // the caller's buffer needs room for the data alone.
  const Bytes big = Concat(Filled(4164), Hex("9000"));  // 4166 bytes
  const unsigned char cmd[5] = {0x00, 0xB0, 0x00, 0x00, 0x00};
  Bytes out(4164);
  unsigned long len = out.size();
  token_.QueueAnswer(big);
  EXPECT_EQ(token_.ExchangeWithCapacity(cmd, 5, out.data(), &len, 10000, 4166), 0x9000);
  EXPECT_EQ(len, 4164u);
  EXPECT_EQ(out, Filled(4164));
}

}  // namespace
