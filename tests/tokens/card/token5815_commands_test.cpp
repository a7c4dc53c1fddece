// The first family's commands against scripted card answers: the exact bytes each
// operation sends, and what it makes of the answers, faulty ones included. Secured writes
// are opened with OpenSSL's triple DES under the test's transport key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/OpenSslOracle.h"
#include "token5815_harness.h"
#include "token5815_settings.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<unsigned char>;
using oracle::Concat;
using oracle::Hex;

// A bare status word 9000, which scripts a command that succeeds and returns no data. Where a test
// needs data in the answer, kOk also serves as the case of an empty one.
const Bytes kOk = {0x90, 0x00};

// Builds a card answer from its data and status word, high byte first: {0x66} with 0x9000 becomes
// 66 90 00. The data is taken by value, so appending to it leaves the caller's bytes as they were
// and they can still be compared later.
Bytes WithSw(Bytes data, uint16_t sw) {
  data.push_back(static_cast<unsigned char>(sw >> 8));
  data.push_back(static_cast<unsigned char>(sw));
  return data;
}

// The 16 bytes that stand for a PIN in the commands and in the cache: its MD5 with each FF byte
// turned into FE. An expectation built from plain MD5 would fail for just those PINs whose digest
// happens to hold an FF.
Bytes Md5PinDigest(const std::string& pin) {
  Bytes digest(16);
  unsigned int len = 0;
  EVP_Digest(pin.data(), pin.size(), digest.data(), &len, EVP_md5(), nullptr);
  std::replace(digest.begin(), digest.end(), static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0xFE));
  return digest;
}

// RSA numbers cross to the card least significant byte first, while the driver's callers pass them
// most significant byte first. Expected records are therefore built from the reversed copy.
Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// Scripts the card: each test queues answers, calls the driver and compares what TakeSent hands
// back. Members are built in the order they are declared, so transportKey_ has to stay ahead of
// settings_, which is made from it. The settings object is not passed to token_, yet it decides
// what the token finds: a test that makes another Token5815Settings changes the behaviour of the
// same token_.
class Token5815Commands : public ::testing::Test {
 protected:
  const Bytes transportKey_ = oracle::RandomBytes(16);
  Token5815Settings settings_{transportKey_};
  Token5815UnderTest token_;

  // The plain data of a secured write (84 F4 ...) sent after the challenge: checks its MAC
  // and opens its ciphertext with the oracle.
  Bytes OpenSecured(const Bytes& challenge, const Bytes& sent) {
    // Nine bytes are the five of the header and the four of the MAC. The fifth byte counts
    // ciphertext and MAC together, so a length byte of 1C (28) means 24 bytes of ciphertext and 4
    // of MAC.
    EXPECT_GE(sent.size(), 9u);
    const size_t cipherLen = sent[4] - 4;
    EXPECT_EQ(sent.size(), 5 + cipherLen + 4);
    // The MAC covers the header as it is sent, with the length byte already counting the MAC,
    // followed by the ciphertext. A MAC taken over the length before that addition would not
    // match.
    const Bytes macInput(sent.begin(), sent.begin() + 5 + cipherLen);
    EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), oracle::Mac(transportKey_, challenge, macInput));
    Bytes plain = oracle::EcbDecrypt(transportKey_, Bytes(sent.begin() + 5, sent.begin() + 5 + cipherLen));
    // Length byte, data, then padding method 2.
    const size_t len = plain[0];
    // For a PIN record of 18 bytes, plain[0] is 18 and the marker 80 stands at index 19. That
    // makes 20 bytes, and padding brings them to the 24 of three cipher blocks.
    EXPECT_EQ(plain[len + 1], 0x80);
    return Bytes(plain.begin() + 1, plain.begin() + 1 + len);
  }
};

// --- Mechanisms and device information ---------------------------------------------------------

TEST_F(Token5815Commands, MechanismTableListsTheFamilysRowsInAscendingOrder) {
  // With a null list the call just reports the number of mechanisms, and that number then sizes
  // the real list.
  CK_ULONG count = 0;
  ASSERT_EQ(token_.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 29u);
  std::vector<CK_MECHANISM_TYPE> list(count);
  // A list that is there but has no room is an error, unlike the null list above. The needed count
  // is still written back, so a caller can allocate and ask again.
  CK_ULONG small = 0;
  EXPECT_EQ(token_.GetMechanismList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 29u);
  ASSERT_EQ(token_.GetMechanismList(list.data(), &count), CKR_OK);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list.back(), CKM_GENERIC_SECRET_KEY_GEN);
  EXPECT_EQ(token_.GetMechanismList(list.data(), nullptr), CKR_ARGUMENTS_BAD);

  struct Row {
    CK_MECHANISM_TYPE type;
    CK_RV rv;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  // Rows for types the family has, with their exact limits and flags, and rows for types it must
  // refuse. 0x80000024 is refused here because InitAfterOpen has not run on this token; a later
  // test shows it accepted once the probe for its engine succeeds.
  const Row rows[] = {
      {CKM_RSA_PKCS, CKR_OK, 512, 2048, 0x67B01},       {CKM_RSA_X_509, CKR_OK, 512, 2048, 0x67B01},
      {CKM_SHA512_RSA_PKCS, CKR_OK, 1024, 2048, 0x2801}, {CKM_SHA_1, CKR_OK, 0, 0, 0x400},
      {CKM_DES3_KEY_GEN, CKR_OK, 112, 112, 0x8000},      {CKM_RC2_CBC, CKR_OK, 8, 1024, 0x300},
      {0x80000024, CKR_MECHANISM_INVALID, 0, 0, 0},      {0x10002, CKR_MECHANISM_INVALID, 0, 0, 0},
      {CKM_DES_OFB64, CKR_MECHANISM_INVALID, 0, 0, 0},   {CKM_DES_CFB8, CKR_MECHANISM_INVALID, 0, 0, 0},
  };
  for (const Row& row : rows) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(token_.GetMechanismInfo(row.type, &info), row.rv) << std::hex << row.type;
    // For a refused type the info record is not part of the contract, so its contents are not
    // compared.
    if (row.rv != CKR_OK) continue;
    EXPECT_EQ(info.ulMinKeySize, row.min) << std::hex << row.type;
    EXPECT_EQ(info.ulMaxKeySize, row.max) << std::hex << row.type;
    EXPECT_EQ(info.flags, row.flags) << std::hex << row.type;
  }
  // CKM_SHA_1 is in the mechanism table and still not a hardware mechanism, so being listed is not
  // enough. An unlisted type gives false rather than an error.
  EXPECT_TRUE(token_.IsHardwareMechanism(CKM_RSA_PKCS));
  EXPECT_FALSE(token_.IsHardwareMechanism(CKM_SHA_1));
  EXPECT_FALSE(token_.IsHardwareMechanism(0x80000024));
  // No PIN has been presented and no counter read yet, so none of the PIN bits is set.
  EXPECT_EQ(token_.GetTokenFlags(), 0u);
}

// The driver first asks for 0x11 (17) bytes. The answer 6C16 says the card wants 0x16 (22), and
// the same command goes out again with that length. The version is taken from bytes 7 and 8 of the
// 22.
TEST_F(Token5815Commands, FirmwareVersionIsAskedAgainWithTheLengthTheCardWants) {
  Bytes answer(22, 0);
  answer[7] = 0x03;
  answer[8] = 0x11;
  token_.QueueAnswer({0x6C, 0x16});
  token_.QueueAnswer(WithSw(answer, 0x9000));
  unsigned char version[2] = {};
  ASSERT_EQ(token_.GetFirmwareVersion(version, nullptr, 0), CKR_OK);
  EXPECT_EQ(version[0], 0x03);
  EXPECT_EQ(version[1], 0x11);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("80FC030011"), Hex("80FC030016")}));

  // Any other status word is the result itself; an answer without the version bytes is a
  // device error, not a version of zeros.
  token_.QueueAnswer({0x6A, 0x82});
  // The caller gets the card's status word itself, 0x6A82, and not a CKR code. Code that compares
  // the result with CKR_DEVICE_ERROR alone would miss this failure.
  EXPECT_EQ(token_.GetFirmwareVersion(version, nullptr, 0), 0x6A82u);
  // Eight data bytes end at index 7, so the second version byte at index 8 is missing. The answer
  // is refused although its status word is 9000.
  token_.QueueAnswer(WithSw(Bytes(8, 0x11), 0x9000));
  EXPECT_EQ(token_.GetFirmwareVersion(version, nullptr, 0), CKR_DEVICE_ERROR);
}

TEST_F(Token5815Commands, IdentityReadsTakeOnlyWholeAnswers) {
  // The answer must hold eight data bytes exactly. A longer one is refused as well, instead of
  // being cut to its first eight bytes.
  struct Case {
    const char* name;
    Bytes answer;
    CK_RV serialRv;
  };
  const Case cases[] = {
      {"eight bytes", WithSw(Hex("5815000000000042"), 0x9000), CKR_OK},
      {"short serial", WithSw(Hex("58150000"), 0x9000), CKR_DEVICE_ERROR},
      {"long serial", WithSw(Hex("581500000000004201"), 0x9000), CKR_DEVICE_ERROR},
      {"error", {0x6D, 0x00}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    // The EE filling shows whether a failed read wrote to the caller's buffer: after every error
    // case all eight bytes must still be EE.
    unsigned char serial[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    token_.QueueAnswer(c.answer);
    EXPECT_EQ(token_.GetSerialNumber(serial), c.serialRv) << c.name;
    EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("80EA000008")}) << c.name;
    const Bytes expected = c.serialRv == CKR_OK ? Hex("5815000000000042") : Bytes(8, 0xEE);
    EXPECT_EQ(Bytes(serial, serial + 8), expected) << c.name;
  }

  int code = 0;
  token_.QueueAnswer(WithSw(Hex("01020304"), 0x9000));
  ASSERT_EQ(token_.GetCustomerCode(&code), CKR_OK);
  // The four bytes are compared as they lie in memory, because the driver copies them into the
  // integer without converting the byte order. The numeric value of the code therefore depends on
  // the machine.
  EXPECT_EQ(Bytes(reinterpret_cast<unsigned char*>(&code), reinterpret_cast<unsigned char*>(&code) + 4),
            Hex("01020304"));
  EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("80FC020004")});
  token_.QueueAnswer(WithSw(Hex("0102"), 0x9000));
  EXPECT_EQ(token_.GetCustomerCode(&code), CKR_DEVICE_ERROR);
  // On failure the code is set to -1, so the value of the earlier successful read does not remain.
  // The serial number behaves differently and leaves its buffer alone.
  EXPECT_EQ(code, -1);
}

TEST_F(Token5815Commands, AnswerToResetComesFromTheTransportWithinTheCallersRoom) {
  token_.SetAtr(Hex("3B0F006546530517030571DF0000000000"));
  unsigned char out[32] = {};
  unsigned long len = sizeof out;
  ASSERT_EQ(token_.GetAtr(out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), Hex("3B0F006546530517030571DF0000000000"));
  // The answer to reset is kept by the transport, so reading it sends no command to the card.
  EXPECT_TRUE(token_.TakeSent().empty());

  // Four bytes cannot hold the 17 of the answer to reset. The call fails and reports 17, the size
  // to come back with.
  unsigned char small[4] = {};
  len = sizeof small;
  EXPECT_EQ(token_.GetAtr(small, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 17u);
  EXPECT_EQ(token_.GetAtr(out, nullptr), CKR_ARGUMENTS_BAD);
  // A null buffer asks for the length and succeeds even with a length of zero, whereas a real
  // buffer that is too small is an error.
  len = 0;
  EXPECT_EQ(token_.GetAtr(nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 17u);
}

// Each engine probe has three outcomes. CKR_OK adds the engine's mechanism,
// CKR_FUNCTION_NOT_SUPPORTED leaves it out and the run goes on, and a device error stops the run.
// The firmware is read after the probes and its version is cached.
TEST_F(Token5815Commands, InitAfterOpenAddsTheEnginesTheCardHasAndReadsTheFirmware) {
  token_.probeSsf33 = CKR_OK;
  token_.probeScb2 = CKR_FUNCTION_NOT_SUPPORTED;
  // Seventeen bytes match the 0x11 the driver asks for first, so one answer is enough and no
  // second request with a corrected length follows.
  Bytes answer(17, 0);
  answer[7] = 0x02;
  answer[8] = 0x05;
  token_.QueueAnswer(WithSw(answer, 0x9000));
  ASSERT_EQ(token_.InitAfterOpen(), CKR_OK);
  EXPECT_EQ(token_.CachedFirmwareVersion()[0], 0x02);
  EXPECT_EQ(token_.CachedFirmwareVersion()[1], 0x05);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(token_.GetMechanismInfo(0x80000024, &info), CKR_OK);
  EXPECT_EQ(token_.GetMechanismInfo(0x8000002B, &info), CKR_MECHANISM_INVALID);

  // A device error in a probe ends the run.
  Token5815UnderTest broken;
  broken.probeSsf33 = CKR_DEVICE_ERROR;
  EXPECT_EQ(broken.InitAfterOpen(), CKR_DEVICE_ERROR);
  // The failed probe came before the firmware command, so nothing went to the card.
  EXPECT_TRUE(broken.TakeSent().empty());
}

// --- Raw command --------------------------------------------------------------------------------

TEST_F(Token5815Commands, RawCommandsAreParsedIntoTheCommandsTheyName) {
  const Bytes data256 = oracle::RandomBytes(256);
  struct Case {
    const char* name;
    Bytes raw;
    CK_RV rv;
    Bytes sent;  // empty: nothing may be sent
  };
  // The byte after the four header bytes is read as a data length. So 80EA000008 promises eight
  // data bytes that are missing and is refused, while 80EA00000008 names zero data bytes and then
  // an expected length of 8, and goes out in the short form 80EA000008. A header alone gets an
  // expected length of 00. After the data one byte or, with an extended length, three may follow,
  // but not four.
  const Case cases[] = {
      {"header only", Hex("80EA0002"), CKR_OK, Hex("80EA000200")},
      {"explicit zero length then Le", Hex("80EA00000008"), CKR_OK, Hex("80EA000008")},
      {"five bytes with a length", Hex("80EA000008"), CKR_ARGUMENTS_BAD, {}},
      {"data and Le", Hex("00A4040002A001" "10"), CKR_OK, Hex("00A4040002A00110")},
      {"extended length", Concat(Hex("00D60000000100"), data256), CKR_OK, Concat(Hex("00D60000000100"), data256)},
      {"extended data with three-byte Le", Concat(Concat(Hex("00D60000000100"), data256), Hex("000100")), CKR_OK,
       Concat(Concat(Hex("00D60000000100"), data256), Hex("000100"))},
      {"four bytes after the data", Hex("00A4040002A00100000100"), CKR_ARGUMENTS_BAD, {}},
      {"data past the end", Hex("00A4040005A001"), CKR_ARGUMENTS_BAD, {}},
      {"three bytes", Hex("80EA00"), CKR_ARGUMENTS_BAD, {}},
  };
  for (const Case& c : cases) {
    // A case that must send nothing gets no answer. One left in the queue would be taken by the
    // next case, since all of them share token_.
    if (!c.sent.empty()) token_.QueueAnswer(kOk);
    unsigned char answer[16];
    unsigned long answerLen = sizeof answer;
    EXPECT_EQ(token_.SendRawApdu(c.raw.data(), c.raw.size(), answer, &answerLen, 0, nullptr, 0), c.rv) << c.name;
    const std::vector<Bytes> sent = token_.TakeSent();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty()) << c.name;
    } else {
      EXPECT_EQ(sent, std::vector<Bytes>{c.sent}) << c.name;
    }
  }
}

// The argument before the key chooses the protection: 0 sends the command in clear, 1 adds a MAC,
// and 3 is refused. Refusals are made before the challenge is fetched, so a rejected call leaves
// no trace on the card.
TEST_F(Token5815Commands, RawCommandResultsAndProtection) {
  const Bytes raw = Hex("80EA00000008");
  unsigned char answer[8];
  unsigned long len = sizeof answer;
  const Bytes key8 = oracle::RandomBytes(8);
  // Protection needs a key, a known kind and a key length the serialiser knows.
  EXPECT_EQ(token_.SendRawApdu(raw.data(), raw.size(), answer, &len, 3, key8.data(), 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.SendRawApdu(raw.data(), raw.size(), answer, &len, 1, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.SendRawApdu(raw.data(), raw.size(), answer, &len, 1, key8.data(), 0), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());
  // A 24-byte key is refused even though the command itself is well formed; the same command
  // passes below with an 8-byte key.
  const Bytes withData = Hex("84EE0000023F00");
  EXPECT_EQ(token_.SendRawApdu(withData.data(), withData.size(), answer, &len, 1, oracle::RandomBytes(24).data(), 24),
            CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());

  // A MACed raw command: the challenge first, then the command with the oracle's MAC.
  const Bytes challenge = oracle::RandomBytes(8);
  // The answers have to be queued in the order the commands go out, the challenge before the
  // command that is bound to it.
  token_.QueueAnswer(WithSw(challenge, 0x9000));
  token_.QueueAnswer(kOk);
  // A caller with no interest in the answer may pass null for both the buffer and its length.
  ASSERT_EQ(token_.SendRawApdu(withData.data(), withData.size(), nullptr, nullptr, 1, key8.data(), 8), CKR_OK);
  const std::vector<Bytes> sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Hex("0084000008"));
  // The length byte grows from 02 to 06, two data bytes and four of MAC, before the MAC is
  // computed. The data 3F00 stays readable, because this protection authenticates the command and
  // does not encrypt it.
  EXPECT_EQ(sent[1], Concat(Hex("84EE0000063F00"), oracle::Mac(key8, challenge, Hex("84EE0000063F00"))));

  // Status words other than 9000 are a device error; an answer beyond the buffer too.
  token_.QueueAnswer({0x6A, 0x82});
  EXPECT_EQ(token_.SendRawApdu(raw.data(), raw.size(), answer, &len, 0, nullptr, 0), CKR_DEVICE_ERROR);
  // Nine data bytes do not fit the buffer of eight. That is reported as a device error here, not
  // as CKR_BUFFER_TOO_SMALL.
  token_.QueueAnswer(WithSw(Bytes(9, 1), 0x9000));
  len = sizeof answer;
  EXPECT_EQ(token_.SendRawApdu(raw.data(), raw.size(), answer, &len, 0, nullptr, 0), CKR_DEVICE_ERROR);
}

// --- PINs ---------------------------------------------------------------------------------------

constexpr CK_FLAGS kUserBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

TEST_F(Token5815Commands, UserPinVerificationSendsTheDigestAndFollowsTheCardsAnswer) {
  struct Case {
    uint16_t sw;
    CK_RV rv;
    CK_FLAGS bits;  // the user bits afterwards, starting from COUNT_LOW and FINAL_TRY
    bool rereads;   // the answer says nothing of the PIN: its state is read from the card
  };
  // In 63Cx the last digit is the number of tries left. 63C1 sets both COUNT_LOW and FINAL_TRY,
  // 63C5 just COUNT_LOW, and 63C0 means locked, the same as 6983. Success clears the bits. 6A80
  // and 9100 say nothing about the PIN, so the counters are read and the bits follow from them.
  const Case cases[] = {
      {0x9000, CKR_OK, 0, false},
      {0x63C1, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, false},
      {0x63C5, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, false},
      {0x63C0, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, false},
      {0x6983, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, false},
      {0x6A80, CKR_DEVICE_ERROR, 0, true},
      {0x9100, CKR_DEVICE_ERROR, 0, true},
  };
  const std::string pin = "12345678";
  const auto* bytes = reinterpret_cast<const unsigned char*>(pin.data());
  for (const Case& c : cases) {
    // Every case has a token of its own. The two counter answers queued below are not used up when
    // the driver does not reread, and they go away with the token instead of reaching the next
    // case.
    Token5815UnderTest token;
    // This first refusal puts COUNT_LOW and FINAL_TRY in place, so that a case expecting other
    // bits proves they were cleared and not simply never set.
    token.QueueAnswer({0x63, 0xC1});
    token.VerifyPin(true, CKU_USER, bytes, pin.size(), nullptr);
    token.TakeSent();

    token.QueueAnswer({static_cast<unsigned char>(c.sw >> 8), static_cast<unsigned char>(c.sw)});
    // The card's counters, all tries left of both PINs.
    token.QueueAnswer(Hex("669000"));
    // 66 is six tries left of six for the user PIN, AA ten of ten for the SO PIN. With nothing
    // missing on either side, the reread brings the flags to zero.
    token.QueueAnswer(Hex("AA9000"));
    uint16_t sw = 0;
    EXPECT_EQ(token.VerifyPin(true, CKU_USER, bytes, pin.size(), &sw), c.rv) << std::hex << c.sw;
    EXPECT_EQ(sw, c.sw);
    // The header ends in 00 for the user PIN and the length 10, sixteen bytes of digest. The PIN's
    // own length does not show in the command.
    std::vector<Bytes> sent = {Concat(Hex("0020000010"), Md5PinDigest(pin))};
    if (c.rereads) {
      sent.push_back(Hex("80FC040001"));
      sent.push_back(Hex("80FC040101"));
    }
    EXPECT_EQ(token.TakeSent(), sent) << std::hex << c.sw;
    EXPECT_EQ(token.GetTokenFlags(), c.bits) << std::hex << c.sw;
  }
}

// The cache changes on a successful verification and on nothing else tried here. The PIN has 31
// characters, yet its entry is the usual 16-byte digest.
TEST_F(Token5815Commands, PinCacheHoldsTheDigestOfTheLastGoodPin) {
  const std::string pin = "a rather long PIN of thirty-one";
  token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), nullptr),
            CKR_OK);
  unsigned char cache[16];
  token_.GetCachedPin(cache);
  EXPECT_EQ(Bytes(cache, cache + 16), Md5PinDigest(pin));

  // A refused PIN leaves the cache alone; so does a transport failure, which is a device
  // error (the card may have run the command), not a wrong PIN, and shows in the status
  // word.
  token_.QueueAnswer({0x63, 0xC2});
  token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>("x"), 1, nullptr);
  uint16_t sw = 0;
  // No answer is queued for this call, and that is how the test brings about the transport
  // failure.
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>("x"), 1, &sw),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(sw, kSwTransportFailure);
  token_.GetCachedPin(cache);
  EXPECT_EQ(Bytes(cache, cache + 16), Md5PinDigest(pin));
}

TEST_F(Token5815Commands, AbsentPinsAreRefusedBeforeAnythingIsSent) {
  // A value no call would produce. It must still be there at the end, since a call refused for its
  // arguments does not write the status word.
  uint16_t sw = 0x1234;
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, nullptr, 0, &sw), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.VerifyPin(true, CKU_SO, nullptr, 0, &sw), CKR_ARGUMENTS_BAD);
  // A pointer to an empty PIN is refused just like a null pointer. Otherwise the form that sends
  // the PIN as passed would present a PIN of no bytes to the card.
  EXPECT_EQ(token_.VerifyPin(false, CKU_SO, reinterpret_cast<const unsigned char*>(""), 0, &sw), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.ChangePin(CKU_USER, nullptr, 0, reinterpret_cast<const unsigned char*>("1"), 1, &sw),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.ChangePin(CKU_SO, reinterpret_cast<const unsigned char*>("1"), 1, nullptr, 0, &sw),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.InitPin(nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sw, 0x1234);
  EXPECT_TRUE(token_.TakeSent().empty());
}

TEST_F(Token5815Commands, SoPinGoesAsDigestOrAsPassed) {
  token_.QueueAnswer({0x63, 0xC1});
  uint16_t sw = 0x1234;
  EXPECT_EQ(token_.VerifyPin(true, CKU_SO, reinterpret_cast<const unsigned char*>("so-pin"), 6, &sw),
            CKR_PIN_INCORRECT);
  EXPECT_EQ(sw, 0x1234);  // the SO paths leave the status word alone
  EXPECT_EQ(token_.GetTokenFlags(), CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY);
  token_.QueueAnswer(kOk);
  // With false as the first argument the six characters go out as they are, with length 06 in
  // place of the digest's 10. The parameter byte 01 selects the SO PIN in both forms.
  EXPECT_EQ(token_.VerifyPin(false, CKU_SO, reinterpret_cast<const unsigned char*>("so-pin"), 6, nullptr), CKR_OK);
  // The success clears the COUNT_LOW and FINAL_TRY bits that the refusal above had set for the SO
  // PIN.
  EXPECT_EQ(token_.GetTokenFlags(), 0u);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Concat(Hex("0020000110"), Md5PinDigest("so-pin")),
                                                   Concat(Hex("0020000106"), Bytes{'s', 'o', '-', 'p', 'i', 'n'})}));
  // Whichever form the card was given, the cache holds no PIN in clear.
  unsigned char cache[16];
  token_.GetCachedPin(cache);
  EXPECT_EQ(Bytes(cache, cache + 16), Md5PinDigest("so-pin"));
}

TEST_F(Token5815Commands, PinChangeReportsAnExhaustedPinAsIncorrect) {
  struct Case {
    CK_ULONG user;
    uint16_t sw;
    CK_RV rv;
    CK_FLAGS flags;
  };
  // Changing and verifying treat 63C0 differently: VerifyPin returns CKR_PIN_LOCKED, ChangePin
  // returns CKR_PIN_INCORRECT, and both set the LOCKED flag. A caller of ChangePin learns of the
  // lock from the flags. 6983 gives CKR_PIN_LOCKED in both.
  const Case cases[] = {
      {CKU_USER, 0x63C0, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
      {CKU_USER, 0x6983, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
      {CKU_USER, 0x63C1, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {CKU_SO, 0x63C3, CKR_PIN_INCORRECT, CKF_SO_PIN_COUNT_LOW},
      {CKU_SO, 0x9000, CKR_OK, 0},
  };
  for (const Case& c : cases) {
    Token5815UnderTest token;
    token.QueueAnswer({static_cast<unsigned char>(c.sw >> 8), static_cast<unsigned char>(c.sw)});
    uint16_t sw = 0;
    EXPECT_EQ(token.ChangePin(c.user, reinterpret_cast<const unsigned char*>("old"), 3,
                              reinterpret_cast<const unsigned char*>("new-pin"), 7, &sw),
              c.rv);
    EXPECT_EQ(token.GetTokenFlags(), c.flags);
    // Just the user path writes the status word. For the SO PIN the variable keeps the zero it
    // started with, whatever the card answered.
    EXPECT_EQ(sw, c.user == CKU_USER ? c.sw : 0);
    const Bytes header = c.user == CKU_USER ? Hex("0024000020") : Hex("0024000120");
    // The length 20 is 32 bytes, two digests of 16 with the old PIN first. Both have the same
    // size, so a swapped order could not be told from the length.
    EXPECT_EQ(token.TakeSent(), std::vector<Bytes>{Concat(Concat(header, Md5PinDigest("old")), Md5PinDigest("new-pin"))});
    // After a successful change the cache must follow to the new PIN; the digest of the old one
    // would no longer open the card.
    if (c.rv == CKR_OK) {
      unsigned char cache[16];
      token.GetCachedPin(cache);
      EXPECT_EQ(Bytes(cache, cache + 16), Md5PinDigest("new-pin"));
    }
  }
}

// Three commands have to come in this order: read the PIN's information byte, fetch a challenge,
// send the secured write. The byte A3 means ten tries at most and three left. The write carries
// AA, the maximum in both halves, so the new PIN starts with all ten tries.
TEST_F(Token5815Commands, InitPinWritesAFullCounterAndTheDigestUnderTheTransportKey) {
  const Bytes challenge = oracle::RandomBytes(8);
  token_.QueueAnswer(WithSw({0xA3}, 0x9000));
  token_.QueueAnswer(WithSw(challenge, 0x9000));
  token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.InitPin(nullptr, reinterpret_cast<const unsigned char*>("654321"), 6), CKR_OK);
  const std::vector<Bytes> sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Hex("80FC040001"));
  EXPECT_EQ(sent[1], Hex("0084000008"));
  EXPECT_EQ(Bytes(sent[2].begin(), sent[2].begin() + 5), Hex("84F40B001C"));
  // The record is AA, 00 and the 16-byte digest, 18 bytes in all. With the length byte and the
  // padding it fills 24 bytes of ciphertext, and the four of the MAC make up the 1C in the header.
  EXPECT_EQ(OpenSecured(challenge, sent[2]), Concat(Hex("AA00"), Md5PinDigest("654321")));

  // No information byte (or more than one): nothing is written.
  for (const Bytes& answer : {Bytes{0x6A, 0x82}, WithSw({0xA3, 0x00}, 0x9000), kOk}) {
    token_.QueueAnswer(answer);
    EXPECT_EQ(token_.InitPin(nullptr, reinterpret_cast<const unsigned char*>("654321"), 6), CKR_DEVICE_ERROR);
    // One command is the information read. There was no challenge and no write, so a PIN whose
    // maximum is unknown stays as it is.
    EXPECT_EQ(token_.TakeSent().size(), 1u);
  }
}

TEST_F(Token5815Commands, SecuredWritesNeedTheTransportKeySetting) {
  // Takes the place of the fixture's settings while it lives, with the transport key left out. It
  // has to exist before InitPin is called.
  Token5815Settings noKey(transportKey_, false);
  token_.QueueAnswer(WithSw({0x66}, 0x9000));
  EXPECT_EQ(token_.InitPin(nullptr, reinterpret_cast<const unsigned char*>("654321"), 6), CKR_GENERAL_ERROR);
  // The information byte was read; no challenge and no write followed.
  EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("80FC040001")});
}

TEST_F(Token5815Commands, PinStatusTurnsTheInformationBytesIntoBits) {
  struct Case {
    std::vector<Bytes> verifyAnswers;  // how the user bits are reached first
    unsigned char user;
    CK_FLAGS expected;
  };
  // The high half of the byte is the maximum, the low half the tries left. 62 is two of six and
  // sets COUNT_LOW. 61 sets FINAL_TRY alone, where a 63C1 answer would set both. 60 sets LOCKED
  // and drops the two others. After a lock, a full counter of 66 clears LOCKED, but 62 leaves it
  // standing beside COUNT_LOW.
  const Case cases[] = {
      {{}, 0x62, CKF_USER_PIN_COUNT_LOW},
      {{}, 0x61, CKF_USER_PIN_FINAL_TRY},
      {{{0x63, 0xC1}}, 0x60, CKF_USER_PIN_LOCKED},
      {{{0x69, 0x83}}, 0x66, 0},
      {{{0x69, 0x83}}, 0x62, CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW},
  };
  for (const Case& c : cases) {
    Token5815UnderTest token;
    for (const Bytes& answer : c.verifyAnswers) {
      token.QueueAnswer(answer);
      token.VerifyPin(true, CKU_USER, reinterpret_cast<const unsigned char*>("1"), 1, nullptr);
    }
    // Drops the verification commands, so that the comparison below sees the two counter reads and
    // nothing else.
    token.TakeSent();
    token.QueueAnswer(WithSw({c.user}, 0x9000));
    // A9 is nine of ten tries for the SO PIN. That sets CKF_SO_PIN_COUNT_LOW in each case,
    // whatever the user's byte says.
    token.QueueAnswer(WithSw({0xA9}, 0x9000));
    PinStatusRecord record{};
    ASSERT_EQ(token.GetPinStatus(&record), CKR_OK);
    EXPECT_EQ(token.TakeSent(), (std::vector<Bytes>{Hex("80FC040001"), Hex("80FC040101")}));
    EXPECT_EQ(record.soMaxTries, 0x0A);
    EXPECT_EQ(record.soTriesLeft, 0x09);
    EXPECT_EQ(record.userMaxTries, c.user >> 4);
    EXPECT_EQ(record.userTriesLeft, c.user & 0x0F);
    const uint64_t flags = record.flags;
    EXPECT_EQ(flags & kUserBits, c.expected) << std::hex << int{c.user};
    EXPECT_EQ(flags & ~kUserBits, CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(token.GetTokenFlags(), flags);
  }

  PinStatusRecord untouched;
  // A recognisable filling. The user's byte arrives and the SO's read then fails, and the record
  // must still hold 5A: it is filled after both reads succeed, not half by half.
  std::memset(&untouched, 0x5A, sizeof untouched);
  token_.QueueAnswer(WithSw({0x66}, 0x9000));
  token_.QueueAnswer({0x6A, 0x82});
  EXPECT_EQ(token_.GetPinStatus(&untouched), CKR_DEVICE_ERROR);
  EXPECT_EQ(untouched.userMaxTries, 0x5A);
}

// The PIN file 2001 is selected before the counter is read. The count is the low half of the
// information byte, so A7 gives 7.
TEST_F(Token5815Commands, RetryCountSelectsThePinFileThenReadsTheRightPin) {
  unsigned long count = 99;
  token_.QueueAnswer(WithSw(Hex("0010"), 0x9000));
  token_.QueueAnswer(WithSw({0xA7}, 0x9000));
  ASSERT_EQ(token_.GetPinRetryCount(CKU_SO, &count), CKR_OK);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("00A40000022001"), Hex("80FC040101")}));

  token_.QueueAnswer(WithSw(Hex("0010"), 0x9000));
  token_.QueueAnswer({0x6A, 0x88});
  // The two steps fail with different codes: a refused counter read gives CKR_GENERAL_ERROR, while
  // a refused selection, tested below, gives CKR_DEVICE_ERROR.
  EXPECT_EQ(token_.GetPinRetryCount(CKU_USER, &count), CKR_GENERAL_ERROR);
  EXPECT_EQ(token_.TakeSent()[1], Hex("80FC040001"));
  token_.QueueAnswer({0x6A, 0x82});
  EXPECT_EQ(token_.GetPinRetryCount(CKU_USER, &count), CKR_DEVICE_ERROR);
}

// --- Files --------------------------------------------------------------------------------------

TEST_F(Token5815Commands, ReadsGoInPiecesOf240AndWorkAroundSixtyTwo) {
  struct Case {
    unsigned long offset, len;
    std::vector<const char*> commands;
  };
  // The last byte of a command is its length. 250 bytes become 240 and 10. A piece of 62 is split
  // into 61 and 1, and the 126 left over from 366 into 125 and 1, but 63 goes whole. Offsets
  // advance by what was read: 0100, then 01F0, then 026D.
  const Case cases[] = {
      {0, 480, {"80B00000F0", "80B000F0F0"}},
      {0, 62, {"80B000003D", "80B0003D01"}},
      {0x10, 63, {"80B000103F"}},
      {0, 250, {"80B00000F0", "80B000F00A"}},
      {0x100, 240 + 126, {"80B00100F0", "80B001F07D", "80B0026D01"}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    Token5815UnderTest token;
    const Bytes file = oracle::RandomBytes(c.len);
    unsigned long at = 0;
    std::vector<Bytes> expected;
    for (const char* command : c.commands) {
      const Bytes cmd = Hex(command);
      expected.push_back(cmd);
      // Each answer holds just the bytes its command asks for, taken from the file in order. A
      // piece written to the wrong place in the buffer would therefore show when the whole is
      // compared.
      token.QueueAnswer(WithSw(Bytes(file.begin() + at, file.begin() + at + cmd[4]), 0x9000));
      at += cmd[4];
    }
    // The one byte beyond the requested length must keep its EE, which shows that no piece writes
    // past the end.
    Bytes buffer(c.len + 1, 0xEE);
    // The file id A002 appears in none of the expected commands and no selection is sent. The read
    // applies to whatever file is current on the card.
    ASSERT_EQ(token.ReadBinary(0xA002, buffer.data(), c.offset, c.len), CKR_OK) << c.len;
    EXPECT_EQ(token.TakeSent(), expected) << c.len;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.len), file);
    EXPECT_EQ(buffer.back(), 0xEE);
  }
}

TEST_F(Token5815Commands, AFaultyPieceEndsTheRead) {
  struct Case {
    const char* name;
    Bytes secondAnswer;
  };
  const Case cases[] = {
      {"error", {0x6B, 0x00}},
      {"short piece", WithSw(Bytes(200, 1), 0x9000)},
      {"long piece", WithSw(Bytes(241, 1), 0x9000)},
  };
  for (const Case& c : cases) {
    Token5815UnderTest token;
    token.QueueAnswer(WithSw(Bytes(240, 7), 0x9000));
    token.QueueAnswer(c.secondAnswer);
    // 720 bytes need three pieces. The second one is faulty, so the count of two commands shows
    // that the third was not requested.
    Bytes buffer(720, 0);
    EXPECT_EQ(token.ReadBinary(0xA002, buffer.data(), 0, buffer.size()), CKR_DEVICE_ERROR) << c.name;
    EXPECT_EQ(token.TakeSent().size(), 2u) << c.name;
  }
  // Offsets are 16 bits on the card: a range past 64 KiB would wrap to the start.
  unsigned char buffer[16];
  // FFF8 plus 16 is 0x10008, past the last offset that 16 bits can name. The range is refused as a
  // whole, before its first eight bytes are read.
  EXPECT_EQ(token_.ReadBinary(0xA002, buffer, 0xFFF8, 16), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.ReadBinary(0xA002, nullptr, 0, 16), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());
}

TEST_F(Token5815Commands, WritesGoInPiecesOf1024) {
  const Bytes data = oracle::RandomBytes(1500);
  token_.QueueAnswer(kOk);
  token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.UpdateBinary(0xA002, 0x0100, data.data(), data.size()), CKR_OK);
  const std::vector<Bytes> sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  // 1500 bytes are split into 1024 (0400) and 476 (01DC), both sent with extended lengths. The
  // second offset is 0100 plus 0400, which is 0500.
  EXPECT_EQ(sent[0], Concat(Hex("80D60100000400"), Bytes(data.begin(), data.begin() + 1024)));
  EXPECT_EQ(sent[1], Concat(Hex("80D60500000" "1DC"), Bytes(data.begin() + 1024, data.end())));

  // The first piece fails, so the second is not sent. Pieces written before a failure would stay
  // on the card, since nothing is taken back.
  token_.QueueAnswer({0x65, 0x81});
  EXPECT_EQ(token_.UpdateBinary(0xA002, 0, data.data(), data.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(token_.TakeSent().size(), 1u);
  // FC00 plus 1500 runs past 64 KiB and is refused with nothing written. An empty write, in
  // contrast, succeeds without a command.
  EXPECT_EQ(token_.UpdateBinary(0xA002, 0xFC00, data.data(), data.size()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.UpdateBinary(0xA002, 0, data.data(), 0), CKR_OK);
  EXPECT_TRUE(token_.TakeSent().empty());
}

TEST_F(Token5815Commands, SelectionAndFileSize) {
  token_.QueueAnswer(WithSw(Hex("6F0A8302A00281021234"), 0x9000));
  unsigned long size = 0;
  ASSERT_EQ(token_.GetFileSize(0xA002, &size), CKR_OK);
  // The answer carries 12 34 behind 81 02, and the size is read with the high byte first. An
  // answer too short to hold a size is a device error and not a size of zero.
  EXPECT_EQ(size, 0x1234u);
  EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("00A4000002A002")});
  token_.QueueAnswer(WithSw({0x12}, 0x9000));
  EXPECT_EQ(token_.GetFileSize(0xA002, &size), CKR_DEVICE_ERROR);
  token_.QueueAnswer({0x6A, 0x82});
  EXPECT_EQ(token_.SelectFile(0xA003), CKR_DEVICE_ERROR);

  // The application name has 14 characters, and zeros fill it up to the 16 bytes that are sent.
  Bytes name(16, 0);
  std::memcpy(name.data(), "QUILLMARK-QMPK", 14);
  token_.QueueAnswer({0x6A, 0x82});
  // A refused application means the card is of another kind, so the code differs from the
  // CKR_DEVICE_ERROR of a refused file.
  EXPECT_EQ(token_.SelectAid(name.data(), name.size()), CKR_TOKEN_NOT_RECOGNIZED);
  token_.QueueAnswer(kOk);
  EXPECT_EQ(token_.SelectAid(name.data(), name.size()), CKR_OK);
  EXPECT_EQ(token_.TakeSent().back(), Concat(Hex("00A4040010"), name));

  // Indexes 0 to 2 map to A001 to A003. Anything outside them, negative numbers included, gives
  // FFFF, which a caller has to check before selecting.
  EXPECT_EQ(token_.GetFileId(0), 0xA001);
  EXPECT_EQ(token_.GetFileId(2), 0xA003);
  EXPECT_EQ(token_.GetFileId(3), 0xFFFF);
  EXPECT_EQ(token_.GetFileId(-1), 0xFFFF);
}

TEST_F(Token5815Commands, VendorDataAndTheOperationsNothingElseUses) {
  token_.QueueAnswer(kOk);
  const unsigned char tag[2] = {0x4B, 0x01};
  ASSERT_EQ(token_.PutVendorData(tag, Hex("A1A2A3").data(), 3), CKR_OK);
  EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("80524D6B064B0103A1A2A3")});
  // The tag and the length byte add three to the data, so 253 bytes make 256, one more than the
  // command's one-byte length can express. In the accepted call above the same sum is 2 + 1 + 3 =
  // 06.
  const Bytes big(253, 1);
  EXPECT_EQ(token_.PutVendorData(tag, big.data(), big.size()), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());

  // The key-pair count scans the positions from the top; the first key found sets it.
  for (int i = 0; i < 3; ++i) token_.QueueAnswer({0x6A, 0x88});
  token_.QueueAnswer(WithSw(Bytes(140, 1), 0x9000));
  // Positions 9, 8 and 7 are empty and 6 holds a key, so the count is 6. The positions below it
  // are not looked at, so the result is the highest one in use and not a tally of keys.
  EXPECT_EQ(token_.CountKeyPairs(), 6);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("80E62A0900"), Hex("80E62A0800"), Hex("80E62A0700"),
                                                   Hex("80E62A0600")}));
  // The count is remembered: a second call gives the same number and sends nothing.
  EXPECT_EQ(token_.CountKeyPairs(), 6);
  EXPECT_TRUE(token_.TakeSent().empty());

  // No product id is ever known to this class.
  char name[16] = {};
  EXPECT_EQ(token_.GetModelName(name), CKR_GENERAL_ERROR);
  EXPECT_EQ(token_.ReservedDeviceOp(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token_.OpenDevice(), CKR_DEVICE_ERROR);
  // Key positions come from the store's header; none without one.
  EXPECT_EQ(token_.GetContainerCount(0), 0);
  token_.SetKeyPositions(3);
  EXPECT_EQ(token_.GetContainerCount(0), 3);
  EXPECT_EQ(token_.GetContainerCount(0x10009), 3);
  EXPECT_EQ(token_.GetContainerCount(1), 0);
}

// --- Keys ---------------------------------------------------------------------------------------

TEST_F(Token5815Commands, RandomBytesComeInChallengesOfEightAndMustBeWhole) {
  // Twenty bytes are gathered from challenges of 8, 8 and 4, the last command asking just for what
  // is still missing.
  const Bytes a = oracle::RandomBytes(8), b = oracle::RandomBytes(8), c = oracle::RandomBytes(4);
  token_.QueueAnswer(WithSw(a, 0x9000));
  token_.QueueAnswer(WithSw(b, 0x9000));
  token_.QueueAnswer(WithSw(c, 0x9000));
  Bytes out(20);
  ASSERT_EQ(token_.GenerateRandom(out.data(), out.size()), CKR_OK);
  EXPECT_EQ(out, Concat(Concat(a, b), c));
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("0084000008"), Hex("0084000008"), Hex("0084000004")}));

  // An answer one byte short, one byte long, or refused fails the whole call. Otherwise a caller
  // could take unfilled bytes for random ones.
  for (const Bytes& answer : {WithSw(Bytes(7, 1), 0x9000), WithSw(Bytes(9, 1), 0x9000), Bytes{0x6D, 0x00}}) {
    token_.QueueAnswer(answer);
    EXPECT_EQ(token_.GenerateRandom(out.data(), 8), CKR_DEVICE_ERROR);
  }
}

TEST_F(Token5815Commands, KeyIndexesOutsideTheReferenceTableAreRefused) {
  // With 20 positions set, index 9 is within the token's own count. The refusals below therefore
  // come from the reference table, which ends at index 8. The other arguments have plausible
  // sizes, so the index is left as the reason.
  token_.SetKeyPositions(20);
  unsigned char buf[300];
  unsigned long len = sizeof buf, len2 = sizeof buf;
  const Bytes point = Concat({0x04}, oracle::RandomBytes(64));
  const Bytes block = oracle::RandomBytes(128);
  EXPECT_EQ(token_.GenerateRsaKeyPair(9, 9, 1024, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.GenerateSm2KeyPair(0xFF, 0xFF, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.WriteRsaPublicKey(9, block.data(), 128, Hex("010001").data(), 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.ReadRsaPublicKey(9, buf, &len, buf, &len2, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.ReadSm2PublicKey(9, buf, &len, nullptr, &len2), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.RsaDecrypt(9, block.data(), block.size(), buf, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.WriteSm2PublicKey(9, point.data(), point.size()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.Sm2Encrypt(9, point.data(), block.data(), 16, buf, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.Sm2Decrypt(9, block.data(), 112, buf, &len), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());
}

TEST_F(Token5815Commands, DecipheringChecksThePositionAgainstTheTokensCount) {
  const Bytes block = oracle::RandomBytes(128);
  unsigned char out[300];
  unsigned long len = sizeof out;
  // Without a store there are no positions; with two, index 2 is the first one past them.
  EXPECT_EQ(token_.RsaDecrypt(0, block.data(), block.size(), out, &len), CKR_ARGUMENTS_BAD);
  // Two positions allow the indexes 0 and 1. The count can be smaller than the reference table, so
  // deciphering checks it as well.
  token_.SetKeyPositions(2);
  EXPECT_EQ(token_.RsaDecrypt(2, block.data(), block.size(), out, &len), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());

  const Bytes plain = oracle::RandomBytes(128);
  token_.QueueAnswer(kOk);
  token_.QueueAnswer(WithSw(plain, 0x9000));
  ASSERT_EQ(token_.RsaDecrypt(1, block.data(), block.size(), out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), plain);
  // The key reference carries the index plus one, so index 1 appears as 02. The block of 128 bytes
  // fits the second command whole.
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("002241B80780018083020222"),
                                                   Concat(Hex("002A868080"), block)}));

  // A 256-byte block: 64 bytes in the security environment, 192 in the command with Le 256.
  const Bytes big = oracle::RandomBytes(256);
  token_.QueueAnswer(kOk);
  token_.QueueAnswer(WithSw(oracle::RandomBytes(256), 0x9000));
  // The room is checked against the card's answer, so both commands have already run when the call
  // fails. The caller learns the size of 256 but has to decipher again to get the text.
  len = 100;
  EXPECT_EQ(token_.RsaDecrypt(0, big.data(), big.size(), out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  const std::vector<Bytes> sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  // The length 49 is 73: seven bytes of references, the two bytes 89 40 and the first 64 bytes of
  // the block. The remaining 192 are the C0 of the next command.
  EXPECT_EQ(sent[0], Concat(Hex("002241B849800180830201228940"), Bytes(big.begin(), big.begin() + 64)));
  EXPECT_EQ(sent[1], Concat(Concat(Hex("002A8680C0"), Bytes(big.begin() + 64, big.end())), Hex("000100")));
}

TEST_F(Token5815Commands, RsaPublicKeyWritesUseTheCardsRecordAndSplit) {
  const Bytes modulus = oracle::RandomBytes(128);
  const Bytes challenge = oracle::RandomBytes(8);
  token_.QueueAnswer(WithSw(challenge, 0x9000));
  token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.WriteRsaPublicKey(0, modulus.data(), modulus.size(), Hex("010001").data(), 3), CKR_OK);
  std::vector<Bytes> sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 4), Hex("84F42A01"));
  const Bytes record = OpenSecured(challenge, sent[1]);
  // Eleven bytes of header, with the exponent's length and value and the modulus length 0080,
  // stand before the 128 bytes of modulus, which gives the 139 checked below.
  EXPECT_EQ(record, Concat(Hex("000045030100014E820080"), Reversed(modulus)));
  EXPECT_EQ(record.size(), 139u);

  // 2048 bits: four plain commands, the exponent least significant byte first.
  const Bytes big = oracle::RandomBytes(256);
  for (int i = 0; i < 4; ++i) token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.WriteRsaPublicKey(3, big.data(), big.size(), Hex("010001").data(), 3), CKR_OK);
  sent = token_.TakeSent();
  const Bytes reversed = Reversed(big);
  ASSERT_EQ(sent.size(), 4u);
  // A modulus of 256 bytes is split 64 and 192 like a long block for deciphering. The first part
  // travels with the key reference, 04 for index 3, and the length 46 is 4 + 2 + 64.
  EXPECT_EQ(sent[0], Concat(Hex("002201B846830204" "2A8940"), Bytes(reversed.begin(), reversed.begin() + 64)));
  EXPECT_EQ(sent[1], Concat(Hex("00460B00C0"), Bytes(reversed.begin() + 64, reversed.end())));
  // The key is referenced a second time, without modulus bytes, before the exponent is written.
  EXPECT_EQ(sent[2], Hex("002201B8048302042A"));
  EXPECT_EQ(sent[3], Hex("00460D0003010001"));

  struct Refusal {
    size_t modulusLen;
    Bytes exponent;
    CK_RV rv;
  };
  // Sizes outside 64 to 256 bytes give CKR_KEY_SIZE_RANGE. 192 bytes lie inside that range but
  // have no form of command here, so the code is CKR_ARGUMENTS_BAD. With a 256-byte modulus,
  // exponents of one or two bytes are refused, and an empty exponent is refused at 128.
  const Refusal refusals[] = {
      {63, Hex("010001"), CKR_KEY_SIZE_RANGE}, {257, Hex("010001"), CKR_KEY_SIZE_RANGE},
      {256, Hex("0101"), CKR_ARGUMENTS_BAD},   {256, Hex("01"), CKR_ARGUMENTS_BAD},
      {192, Hex("010001"), CKR_ARGUMENTS_BAD}, {128, {}, CKR_ARGUMENTS_BAD},
  };
  for (const Refusal& r : refusals) {
    const Bytes m = oracle::RandomBytes(r.modulusLen);
    EXPECT_EQ(token_.WriteRsaPublicKey(0, m.data(), m.size(), r.exponent.data(), r.exponent.size()), r.rv)
        << r.modulusLen;
  }
  EXPECT_TRUE(token_.TakeSent().empty());
}

// A 1024-bit key goes as private exponent and modulus in two secured writes, each with its own
// challenge. A 2048-bit key goes as five CRT parts in plain commands. Hence the null CRT pointers
// in the first call and the null private exponent in the second.
TEST_F(Token5815Commands, RsaPrivateKeyImportsBySize) {
  const Bytes e = Hex("010001");
  const Bytes n = oracle::RandomBytes(128), d = oracle::RandomBytes(128);
  const Bytes challenge1 = oracle::RandomBytes(8), challenge2 = oracle::RandomBytes(8);
  token_.QueueAnswer(WithSw(challenge1, 0x9000));
  token_.QueueAnswer(kOk);
  token_.QueueAnswer(WithSw(challenge2, 0x9000));
  token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.ImportRsaPrivateKey(1, e.data(), e.size(), 1024, n.data(), d.data(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr),
            CKR_OK);
  std::vector<Bytes> sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 4), Hex("84F42202"));
  // The private record differs from the public one in its marker, 44 in place of 4E, and in the
  // parameter 22 in place of 2A. The private half is written first.
  EXPECT_EQ(OpenSecured(challenge1, sent[1]), Concat(Hex("00004503010001448200" "80"), Reversed(d)));
  EXPECT_EQ(Bytes(sent[3].begin(), sent[3].begin() + 4), Hex("84F42A02"));
  EXPECT_EQ(OpenSecured(challenge2, sent[3]), Concat(Hex("000045030100014E820080"), Reversed(n)));

  // 2048 bits: five CRT parts, each after its security environment, then the public key.
  const Bytes big = oracle::RandomBytes(256);
  Bytes parts[5];
  for (Bytes& p : parts) p = oracle::RandomBytes(128);
  // Fourteen answers: two for each of the five parts and four for the public key that follows.
  for (int i = 0; i < 14; ++i) token_.QueueAnswer(kOk);
  ASSERT_EQ(token_.ImportRsaPrivateKey(0, e.data(), e.size(), 2048, big.data(), nullptr, parts[0].data(),
                                       parts[1].data(), parts[2].data(), parts[3].data(), parts[4].data()),
            CKR_OK);
  sent = token_.TakeSent();
  ASSERT_EQ(sent.size(), 14u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[2 * i], Hex("002201B80484020122"));
    Bytes header = Hex("0046000080");
    // The third header byte numbers the part from 1 to 5, in the order of the arguments. Two parts
    // passed in the wrong order would be accepted under each other's number.
    header[2] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(sent[2 * i + 1], Concat(header, Reversed(parts[i])));
  }
  EXPECT_EQ(sent[13], Hex("00460D0003010001"));

  // A failing part stops the import.
  token_.QueueAnswer(kOk);
  token_.QueueAnswer({0x69, 0x82});
  EXPECT_EQ(token_.ImportRsaPrivateKey(0, e.data(), e.size(), 2048, big.data(), nullptr, parts[0].data(),
                                       parts[1].data(), parts[2].data(), parts[3].data(), parts[4].data()),
            CKR_DEVICE_ERROR);
  // The first part was refused, so neither the other four nor the public key are sent.
  EXPECT_EQ(token_.TakeSent().size(), 2u);

  struct Refusal {
    unsigned long bits;
    CK_RV rv;
  };
  // 1536 bits are within the range but cannot be imported, which gives CKR_ARGUMENTS_BAD; 511 and
  // 2049 are outside it and give CKR_KEY_SIZE_RANGE.
  for (const Refusal& r : {Refusal{1536, CKR_ARGUMENTS_BAD}, Refusal{2049, CKR_KEY_SIZE_RANGE},
                           Refusal{511, CKR_KEY_SIZE_RANGE}}) {
    EXPECT_EQ(token_.ImportRsaPrivateKey(0, e.data(), e.size(), r.bits, big.data(), big.data(), parts[0].data(),
                                         parts[1].data(), parts[2].data(), parts[3].data(), parts[4].data()),
              r.rv)
        << r.bits;
  }
  EXPECT_TRUE(token_.TakeSent().empty());
}

TEST_F(Token5815Commands, PublicKeyAnswersAreCheckedBeforeUse) {
  const Bytes n = oracle::RandomBytes(128);
  // 00 E(3) e(reversed) xx xx len(BE) n(reversed)
  const Bytes good = Concat(Concat(Hex("0003010001" "4E82" "0080"), Reversed(n)), {});
  struct Case {
    const char* name;
    Bytes answer;
    CK_RV rv;
  };
  // The lengths inside the answer come from the card and are checked against what arrived.
  // 00FF0100 announces an exponent of 255 bytes with two behind it, and the case before it lacks
  // the last byte of the modulus. Trusting either length would read past the answer.
  const Case cases[] = {
      {"good", WithSw(good, 0x9000), CKR_OK},
      {"modulus longer than the answer", WithSw(Bytes(good.begin(), good.end() - 1), 0x9000), CKR_DEVICE_ERROR},
      {"exponent longer than the answer", WithSw(Hex("00FF0100"), 0x9000), CKR_DEVICE_ERROR},
      {"one byte", WithSw({0x00}, 0x9000), CKR_DEVICE_ERROR},
      {"no key", {0x6A, 0x88}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    token_.QueueAnswer(c.answer);
    unsigned char modulus[256], exponent[8];
    unsigned long modulusLen = sizeof modulus, exponentLen = sizeof exponent;
    EXPECT_EQ(token_.ReadRsaPublicKey(0, modulus, &modulusLen, exponent, &exponentLen, 0), c.rv) << c.name;
    EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("80E62A0100")});
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(Bytes(modulus, modulus + modulusLen), n);
    EXPECT_EQ(Bytes(exponent, exponent + exponentLen), Hex("010001"));
  }

  // Lengths are reported in every case; a short buffer is refused untouched.
  token_.QueueAnswer(WithSw(good, 0x9000));
  unsigned char modulus[64];
  unsigned long modulusLen = sizeof modulus, exponentLen = 0;
  // The modulus does not fit into 64 bytes and the exponent's buffer is null, yet both lengths
  // come back, 128 and 3. One failed call is enough to size both buffers.
  EXPECT_EQ(token_.ReadRsaPublicKey(0, modulus, &modulusLen, nullptr, &exponentLen, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(modulusLen, 128u);
  EXPECT_EQ(exponentLen, 3u);
  token_.TakeSent();

  // The SM2 point: X and Y from the card, 04 in front.
  const Bytes xy = oracle::RandomBytes(64);
  token_.QueueAnswer(WithSw(xy, 0x9000));
  unsigned char point[65];
  // The SM2 point is returned in one buffer, and the second length is set to zero. The 7 it starts
  // with proves that it is written.
  unsigned long pointLen = sizeof point, second = 7;
  ASSERT_EQ(token_.ReadSm2PublicKey(4, point, &pointLen, nullptr, &second), CKR_OK);
  EXPECT_EQ(Bytes(point, point + pointLen), Concat({0x04}, xy));
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(token_.TakeSent(), std::vector<Bytes>{Hex("80E61B0500")});
  for (const Bytes& answer : {WithSw(Bytes(63, 1), 0x9000), WithSw(Bytes(65, 1), 0x9000)}) {
    token_.QueueAnswer(answer);
    pointLen = sizeof point;
    EXPECT_EQ(token_.ReadSm2PublicKey(4, point, &pointLen, nullptr, &second), CKR_DEVICE_ERROR);
  }
  token_.QueueAnswer(WithSw(xy, 0x9000));
  // One byte less than the point with its 04 prefix needs. The 64 bytes from the card alone would
  // fit, so this checks that the prefix is counted.
  pointLen = 64;
  EXPECT_EQ(token_.ReadSm2PublicKey(4, point, &pointLen, nullptr, &second), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(pointLen, 65u);
}

TEST_F(Token5815Commands, KeyGenerationCommands) {
  const Bytes answer = oracle::RandomBytes(140);
  token_.QueueAnswer(kOk);
  token_.QueueAnswer(WithSw(answer, 0x9000));
  ASSERT_EQ(token_.GenerateRsaKeyPair(2, 2, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
  // Index 2 becomes the reference 03, and 0400 is the key length of 1024 bits with the high byte
  // first.
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("002201B8048302032A"), Hex("00460000020400")}));

  token_.QueueAnswer(kOk);
  token_.QueueAnswer(WithSw(answer, 0x9000));
  unsigned char out[100];
  unsigned long len = sizeof out;
  // Index 8 is the last one the reference table holds. Both commands have been sent by the time
  // the short buffer is noticed, so the call fails although the card has already answered the
  // generation.
  EXPECT_EQ(token_.GenerateSm2KeyPair(8, 8, 0, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 140u);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("002201B8048302091B"), Hex("00460001020100")}));

  EXPECT_EQ(token_.GenerateRsaKeyPair(0, 0, 4096, nullptr, 0, nullptr, nullptr), CKR_KEY_SIZE_RANGE);
  token_.QueueAnswer({0x69, 0x82});
  EXPECT_EQ(token_.GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_DEVICE_ERROR);
  // The command that names the key was refused, so the generation command did not follow.
  EXPECT_EQ(token_.TakeSent().size(), 1u);
}

TEST_F(Token5815Commands, Sm2CipheringKeepsToTheCallersRoomAndTheCardsLayout) {
  // The point must be given, and a null one is refused below, but it appears in neither command:
  // the card is told which key to use by its reference.
  const Bytes point = Concat({0x04}, oracle::RandomBytes(64));
  const Bytes plain = oracle::RandomBytes(20);
  // 116 bytes are 64 for X and Y, 32 for C3 and as many for C2 as the text has, here 20. The
  // overhead is therefore 96 bytes.
  const Bytes cipher = oracle::RandomBytes(116);  // X Y C3 C2
  unsigned char out[700];
  unsigned long len = sizeof out;

  token_.QueueAnswer(kOk);
  // The card puts 04 in front of the point, and the driver removes it from the result. For
  // deciphering it adds the byte again, so that command's length is 75, which is 117.
  token_.QueueAnswer(WithSw(Concat({0x04}, cipher), 0x9000));
  ASSERT_EQ(token_.Sm2Encrypt(0, point.data(), plain.data(), plain.size(), out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), cipher);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("002241B8078001C08302011B"), Concat(Hex("002A868014"), plain)}));

  token_.QueueAnswer(kOk);
  token_.QueueAnswer(WithSw(plain, 0x9000));
  len = sizeof out;
  ASSERT_EQ(token_.Sm2Decrypt(0, cipher.data(), cipher.size(), out, &len), CKR_OK);
  EXPECT_EQ(Bytes(out, out + len), plain);
  EXPECT_EQ(token_.TakeSent(), (std::vector<Bytes>{Hex("002281B8078001C084020113"),
                                                   Concat(Hex("002A80867504"), cipher)}));

  struct Case {
    const char* name;
    bool encrypt;
    unsigned long inLen, outLen;
    Bytes answer;  // empty: nothing may be sent
    CK_RV rv;
    unsigned long lenAfter;
  };
  // Limits follow from the overhead of 96: 20 bytes need room for 116, at most 512 can be
  // enciphered, so 609 is too long to decipher, and 96 leaves no text at all. These checks come
  // before any command. A short buffer sets the length to what is needed; the other failures leave
  // it as it was.
  const Case cases[] = {
      {"encrypt: room for the overhead", true, 20, 115, {}, CKR_BUFFER_TOO_SMALL, 116},
      {"encrypt: too long", true, 513, 700, {}, CKR_DATA_LEN_RANGE, 700},
      {"encrypt: card refuses the data", true, 20, 700, {0x6A, 0x80}, CKR_ARGUMENTS_BAD, 700},
      {"encrypt: card answers more", true, 20, 700, WithSw(Bytes(118, 4), 0x9000), CKR_DEVICE_ERROR, 700},
      {"encrypt: answer without the prefix", true, 20, 700, WithSw(Bytes(117, 5), 0x9000), CKR_DEVICE_ERROR, 700},
      {"decrypt: room for the plaintext", false, 116, 19, {}, CKR_BUFFER_TOO_SMALL, 20},
      {"decrypt: too long", false, 609, 700, {}, CKR_DATA_LEN_RANGE, 700},
      {"decrypt: shorter than the overhead", false, 96, 700, {}, CKR_DATA_LEN_RANGE, 700},
      {"decrypt: not logged in", false, 116, 700, {0x69, 0x82}, CKR_USER_NOT_LOGGED_IN, 700},
      {"decrypt: bad ciphertext", false, 116, 700, {0x6A, 0x80}, CKR_ARGUMENTS_BAD, 700},
      {"decrypt: card answers more", false, 116, 700, WithSw(Bytes(21, 1), 0x9000), CKR_DEVICE_ERROR, 700},
  };
  const Bytes input = oracle::RandomBytes(700);
  for (const Case& c : cases) {
    if (!c.answer.empty()) {
      // The first answer serves the command that names the key, so the scripted fault meets the
      // operation itself.
      token_.QueueAnswer(kOk);
      token_.QueueAnswer(c.answer);
    }
    len = c.outLen;
    const CK_RV rv = c.encrypt ? token_.Sm2Encrypt(0, point.data(), input.data(), c.inLen, out, &len)
                               : token_.Sm2Decrypt(0, input.data(), c.inLen, out, &len);
    EXPECT_EQ(rv, c.rv) << c.name;
    EXPECT_EQ(len, c.lenAfter) << c.name;
    EXPECT_EQ(token_.TakeSent().size(), c.answer.empty() ? 0u : 2u) << c.name;
  }

  // A null output asks for the length.
  len = 0;
  EXPECT_EQ(token_.Sm2Encrypt(0, point.data(), plain.data(), plain.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 116u);
  // The length of the text follows from the input, 116 less 96 is 20, so neither question about a
  // length sends a command to the card.
  EXPECT_EQ(token_.Sm2Decrypt(0, cipher.data(), cipher.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(token_.Sm2Encrypt(0, nullptr, plain.data(), plain.size(), out, &len), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.TakeSent().empty());
}

}  // namespace
}  // namespace talmor::test
