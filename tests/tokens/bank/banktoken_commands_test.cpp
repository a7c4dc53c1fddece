// The bank token's PIN, key, information, file, formatting and erasing commands: the
// commands as the simulated token receives them (decrypted from its channel), what the
// driver makes of each status word, and the results judged by OpenSSL: PIN blocks the
// token opens with its own key, RSA and SM2 keys made on the token and read back, SM2
// round trips both ways, the files in their pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/FormatTokenParams.h"
#include "banktoken_fixtures.h"
#include "core/QmfsHeader.h"
#include "support/frm/FakeFrm.h"
#include "tokensim/BankToken.h"
#include "tokens/UserPromptBridge.h"

namespace talmor::test {
namespace {

using oracle::Hex;
using tokensim::Fault;

// --- PINs -------------------------------------------------------------------------------------------

TEST_F(BankCommands, PinBlocksAreCheckedByTheTokenForReal) {
  // The first verification reads the token's key, then a challenge, then VERIFY with its
  // block; later ones need no key read.
  ASSERT_EQ(Login(), CKR_OK);
  // Commands() hands over what the token has received since it was last asked: the first login
  // gives three commands here, and the second login below gives two, not five.
  const auto first = Commands();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], Hex("80E62F0100"));
  EXPECT_EQ(first[1], Hex("0084000008"));
  // The five header bytes end in 80, the length 128, which is one block under the token's 1024-bit
  // key. With the header that makes the 133 bytes checked next.
  EXPECT_EQ(Sub(first[2], 0, 5), Hex("84200B1180"));
  EXPECT_EQ(first[2].size(), 133u);
  ASSERT_EQ(Login(), CKR_OK);
  EXPECT_EQ(Commands().size(), 2u);
  EXPECT_TRUE(core_->Token().UserVerified());

  // A wrong PIN costs a try, and the token's count says so.
  EXPECT_EQ(Login("87654321"), CKR_PIN_INCORRECT);
  // Two good logins cost nothing, so the six tries the token starts with are down to five. One try
  // lost is already enough for COUNT_LOW.
  EXPECT_EQ(core_->Token().UserTriesLeft(), 5);
  EXPECT_EQ(token_.GetTokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), CKF_USER_PIN_COUNT_LOW);

  // A change: the old PIN is checked and the new one is the token's from then on.
  uint16_t sw = 0;
  const std::string next = "24682468";
  ASSERT_EQ(token_.ChangePin(CKU_USER, reinterpret_cast<const unsigned char*>(kPin.data()), kPin.size(),
                             reinterpret_cast<const unsigned char*>(next.data()), next.size(), &sw),
            CKR_OK);
  // The old PIN must fail after the change, and this costs a try and sets COUNT_LOW again. The
  // login that follows with the new PIN has to clear it, or the last check of the flags fails.
  EXPECT_EQ(Login(kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(next), CKR_OK);
  EXPECT_EQ(token_.GetTokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);

  // The SO PIN does not exist on this token; the key is still read first.
  CTokenh5kPlov fresh(nullptr, FormatUsbLocation(location_), false);
  // A second driver object on the same token has not read the key yet, so its first PIN command
  // shows the key read. token_ has its key already and would show nothing here.
  ASSERT_EQ(fresh.OpenDevice(), CKR_OK);
  // Drops what opening the device sent, so that the list below holds only what VerifyPin sent.
  core_->TakeCommands();
  EXPECT_EQ(fresh.VerifyPin(true, CKU_SO, reinterpret_cast<const unsigned char*>(next.data()), next.size(), &sw),
            CKR_FUNCTION_NOT_SUPPORTED);
  // Only the key read is there. No challenge follows, so the refusal comes between the two and the
  // token sees no block.
  EXPECT_EQ(Commands(), std::vector<Bytes>{Hex("80E62F0100")});
  EXPECT_EQ(fresh.InitPin(nullptr, reinterpret_cast<const unsigned char*>(next.data()), next.size()),
            CKR_FUNCTION_NOT_SUPPORTED);
  fresh.CloseDevice();
}

TEST_F(BankScripted, PinBlocksCarryThePayloadMixedWithTheChallenge) {
  // Eight different bytes, so a payload mixed with the wrong challenge byte or from the wrong
  // start does not come out right in OpenBlock.
  const Bytes challenge = Hex("A1B2C3D4E5F60718");
  AnswerPinBlocks(challenge);
  uint16_t sw = 0;
  const Bytes pin = Hex("313233343536");  // 6 bytes: 119 FF bytes in the block
  ASSERT_EQ(token_.VerifyPin(true, CKU_USER, pin.data(), pin.size(), &sw), CKR_OK);
  // VERIFY is the last command sent, because the key read and the challenge come before it.
  const Bytes verify = core_->commands.back();
  // Skips the five header bytes and opens the 128 that follow with the private half of the device
  // key. What comes out is the block before its payload is unmixed: 00 01, 119 bytes of FF, 00 and
  // 6 payload bytes, which makes 128.
  const Bytes block = oracle::RawPrivate(deviceKey_.get(), Sub(verify, 5, 128));
  EXPECT_EQ(Sub(block, 0, 2), Hex("0001"));
  EXPECT_EQ(Sub(block, 2, 119), Bytes(119, 0xFF));
  EXPECT_EQ(block[121], 0x00);
  EXPECT_EQ(OpenBlock(verify, challenge), pin);

  // A change of 8 to 8 bytes: its bytes 8 to 15 take the challenge again from its start.
  const Bytes oldPin = Hex("3132333435363738"), newPin = Hex("3837363534333231");
  ASSERT_EQ(token_.ChangePin(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(), newPin.size(), &sw), CKR_OK);
  const Bytes change = core_->commands.back();
  EXPECT_EQ(Sub(change, 0, 5), Hex("84240B1180"));
  // A change puts a length byte before each PIN, so the token can tell where the old one ends: 1 +
  // 8 + 1 + 8 = 18 bytes. A verification carries its PIN bare, as the check above shows.
  EXPECT_EQ(OpenBlock(change, challenge),
            oracle::Concat(oracle::Concat(Hex("08"), oldPin), oracle::Concat(Hex("08"), newPin)));

  // Payloads the block cannot carry are refused before anything is sent.
  core_->commands.clear();
  // The frame 00 01 and 00 takes 3 of the 128 bytes and leaves at most 125 for the payload. 126 is
  // too long even without any FF bytes.
  const Bytes longPin(126, 0x31);
  EXPECT_EQ(token_.VerifyPin(true, CKU_USER, longPin.data(), longPin.size(), &sw), CKR_PIN_LEN_RANGE);
  // Two PINs of 62 bytes with their length bytes are 1 + 62 + 1 + 62 = 126, the same size as the
  // refused verification, though each PIN alone would fit.
  EXPECT_EQ(token_.ChangePin(CKU_USER, longPin.data(), 62, longPin.data(), 62, &sw), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(core_->commands.empty());
}

TEST_F(BankScripted, UserPinStatusWordsAndTheirFlags) {
  AnswerPinBlocks(Hex("0102030405060708"));
  struct Case {
    // Both operations are tried with the same status word. They share the flags they leave but not
    // always the return code.
    uint16_t sw;
    CK_RV verify;
    CK_RV change;
    CK_FLAGS flags;  // of the user PIN afterwards, from COUNT_LOW | FINAL_TRY set before
  };
  // A status the table does not know is no wrong PIN: the token's counter, read again
  // (all tries left by then), sets the flags.
  constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
  // The low digit of 63Cx is the number of tries left: 63C3 leaves only COUNT_LOW, 63C1 adds
  // FINAL_TRY, and 63C0 is still reported as a wrong PIN but sets LOCKED. 6400 is the one status
  // where the two operations differ: expired for a verification, incorrect for a change. 6F87 and
  // 6400 leave the flags as they were.
  const Case cases[] = {
      {0x9000, CKR_OK, CKR_OK, 0},
      {0x6F87, CKR_VENDOR_6F87, CKR_VENDOR_6F87, kLow | kFinal},
      {0x6400, CKR_PIN_EXPIRED, CKR_PIN_INCORRECT, kLow | kFinal},
      {0x6983, CKR_PIN_LOCKED, CKR_PIN_LOCKED, kLocked},
      {0x63C0, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, kLocked},
      {0x63C1, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, kLow | kFinal},
      {0x63C3, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, kLow},
      {0x6A80, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 0},
      {0x9010, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 0},
  };
  const Bytes pin = Hex("3132333435363738");
  // Each status goes through a verification and a change, and the flags are set up again for each.
  // Otherwise LOCKED from 6983 or 63C0 would still stand in the next round.
  for (const Case& c : cases) {
    const Bytes status = {static_cast<uint8_t>(c.sw >> 8), static_cast<uint8_t>(c.sw)};
    for (const bool verify : {true, false}) {
      // Start from COUNT_LOW and FINAL_TRY set: all tries, then three left, then one.
      PinStatusRecord record{};
      // The order matters. 66, six tries of six, clears whatever the round before left; 63 then
      // sets COUNT_LOW, and 61 adds FINAL_TRY without taking COUNT_LOW away.
      for (const char* info : {"669000", "639000", "619000"}) {
        // answers_ is keyed by the first four bytes of a command, whatever data follows. The entry
        // stays until it is replaced, so each query gets the newest answer.
        answers_[Hex("80FC0400")] = Hex(info);
        ASSERT_EQ(token_.GetPinStatus(&record), CKR_OK);
      }
      // The counter now says all tries are left. If the driver reads it again the flags become 0,
      // which tells a status that led to a new read, such as 6A80, from one that left the flags
      // alone, such as 6F87.
      answers_[Hex("80FC0400")] = Hex("669000");
      // VERIFY has the header 84 20 and the change 84 24. Giving both the same status lets the
      // loop choose the operation without setting up the answer differently.
      answers_[Hex("84200B11")] = answers_[Hex("84240B11")] = status;
      uint16_t sw = 0;
      const CK_RV rv = verify ? token_.VerifyPin(true, CKU_USER, pin.data(), pin.size(), &sw)
                              : token_.ChangePin(CKU_USER, pin.data(), pin.size(), pin.data(), pin.size(), &sw);
      EXPECT_EQ(rv, verify ? c.verify : c.change) << std::hex << c.sw << (verify ? " verify" : " change");
      // The caller gets the token's own status word besides the return code, also where several
      // words share one code, as 6A80 and 9010 do.
      EXPECT_EQ(sw, c.sw) << std::hex << c.sw;
      EXPECT_EQ(token_.GetTokenFlags() & (kLow | kFinal | kLocked), c.flags) << std::hex << c.sw;
    }
  }
}

TEST_F(BankScripted, PinInformationNibbles) {
  // The answer is one byte, with the most tries in the high nibble and the tries left in the low
  // one: 53 means 3 of 5.
  struct Case {
    const char* info;
    uint8_t maximum, left;
    CK_FLAGS set;  // of COUNT_LOW | FINAL_TRY | LOCKED, from all three set before
  };
  constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
  // A count between zero and the maximum only adds flags: 53 sets COUNT_LOW and 51 sets FINAL_TRY,
  // and neither clears what was there. The two ends replace the state: 55, all tries left, clears
  // the three flags, and 50 leaves LOCKED alone.
  const Case cases[] = {
      {"53", 5, 3, kLow | kFinal | kLocked},  // COUNT_LOW set, the others as they were
      {"51", 5, 1, kLow | kFinal | kLocked},
      {"55", 5, 5, 0},
      {"50", 5, 0, kLocked},
  };
  for (const Case& c : cases) {
    // LOCKED has to come first, because a count of zero clears the other two flags. FINAL_TRY and
    // COUNT_LOW can then be added on top without disturbing it.
    answers_[Hex("80FC0400")] = Hex("509000");  // a locked PIN sets LOCKED
    PinStatusRecord record{};
    ASSERT_EQ(token_.GetPinStatus(&record), CKR_OK);
    answers_[Hex("80FC0400")] = Hex("519000");  // ... and FINAL_TRY
    ASSERT_EQ(token_.GetPinStatus(&record), CKR_OK);
    answers_[Hex("80FC0400")] = Hex("539000");  // ... and COUNT_LOW
    ASSERT_EQ(token_.GetPinStatus(&record), CKR_OK);
    // The cases mean something only if all three flags are really set here, so a failure in the
    // setup stops the test instead of showing up as a wrong case.
    ASSERT_EQ(token_.GetTokenFlags() & (kLow | kFinal | kLocked), kLow | kFinal | kLocked);

    answers_[Hex("80FC0400")] = oracle::Concat(Hex(c.info), Hex("9000"));
    ASSERT_EQ(token_.GetPinStatus(&record), CKR_OK) << c.info;
    EXPECT_EQ(record.userMaxTries, c.maximum) << c.info;
    EXPECT_EQ(record.userTriesLeft, c.left) << c.info;
    // The token has no SO PIN: no tries, locked.
    EXPECT_EQ(record.soMaxTries, 0) << c.info;
    EXPECT_EQ(record.soTriesLeft, 0) << c.info;
    uint64_t flags = 0;
    // The flags are 64 bits wide and start at byte 4 of the record. They are copied out with
    // memcpy because that offset need not be aligned for a direct 64-bit read.
    std::memcpy(&flags, reinterpret_cast<unsigned char*>(&record) + 4, sizeof flags);
    EXPECT_EQ(flags & (kLow | kFinal | kLocked), c.set) << c.info;
    // The driver sets SO_PIN_LOCKED without asking the token. The other two SO flags must stay
    // clear, whatever the user PIN's count says.
    EXPECT_EQ(flags & (CKF_SO_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY), CKF_SO_PIN_LOCKED);
    // The record and the driver's own flags must agree in all bits, not only in those masked
    // above.
    EXPECT_EQ(flags, token_.GetTokenFlags());
  }
  // Two data bytes, 11 0B, name the user PIN, and the last 01 asks for one byte, the one with the
  // two nibbles.
  EXPECT_EQ(core_->commands.back(), Hex("80FC040002110B01"));

  // The retry count selects the PIN file first and asks without an expected length; user
  // type 0 asks about reference 12.
  core_->commands.clear();
  // Three left of six: the count is the low nibble alone, so 63 has to give 3.
  answers_[Hex("80FC0400")] = Hex("639000");
  unsigned long count = 0;
  ASSERT_EQ(token_.GetPinRetryCount(CKU_SO, &count), CKR_OK);
  EXPECT_EQ(count, 3u);
  // The user type changes only the reference in the second command, 12 in place of 11. The header
  // is the same 80 FC 04 00, so the one scripted answer serves both queries.
  EXPECT_EQ(core_->commands, (std::vector<Bytes>{Hex("00A40000022001"), Hex("80FC040002120B")}));
  // Here 6F87 is a general error. This call does not pass on the vendor code that a PIN
  // verification gives for the same word.
  answers_[Hex("80FC0400")] = Hex("6F87");
  EXPECT_EQ(token_.GetPinRetryCount(CKU_USER, &count), CKR_GENERAL_ERROR);
}

// --- Keys ----------------------------------------------------------------------------------------------

TEST_F(BankCommands, RsaKeyPairsAreMadeOnTheTokenAndDecipherAsOpenSslEnciphers) {
  ASSERT_EQ(Login(), CKR_OK);
  // Drops the login's commands, so that each case below finds only its own.
  core_->TakeCommands();
  struct Case {
    unsigned long index, bits;
    CK_RV rv;
    Bytes security, generate;
  };
  // The position plus 2 is the key reference on the token: position 3 gives 05 and position 0
  // gives 02. The generate command carries the bits as two bytes, 0400 for 1024 and 0800 for 2048.
  // The last two cases fail on the size and on the position, which runs from 0 to 7.
  const Case cases[] = {
      {3, 1024, CKR_OK, Hex("002201B80484020523"), Hex("00460000020400")},
      {0, 2048, CKR_OK, Hex("002201B80484020223"), Hex("00460000020800")},
      {1, 512, CKR_ARGUMENTS_BAD, {}, {}},
      {8, 1024, CKR_ARGUMENTS_BAD, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_.GenerateRsaKeyPair(c.index, 0, c.bits, nullptr, 0, nullptr, nullptr), c.rv) << c.index;
    const auto commands = Commands();
    // A refused case has made no key, so there is nothing to read back. The empty list shows that
    // the arguments were checked before the security environment was sent.
    if (c.rv != CKR_OK) {
      EXPECT_TRUE(commands.empty()) << c.index;
      continue;
    }
    EXPECT_EQ(commands, (std::vector<Bytes>{c.security, c.generate})) << c.index;

    // The buffers have room for a 2048-bit key. The two lengths go in as the room and come back as
    // the real sizes, so the buffers are cut to them before use.
    Bytes modulus(256), exponent(4);
    unsigned long modulusLen = modulus.size(), exponentLen = exponent.size();
    ASSERT_EQ(token_.ReadRsaPublicKey(c.index, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0), CKR_OK);
    modulus.resize(modulusLen);
    exponent.resize(exponentLen);
    EXPECT_EQ(modulus.size() * 8, c.bits);
    // Reading takes the same reference as making did, position plus 2, so position 3 is read with
    // 80 E6 2B 05 00.
    EXPECT_EQ(Commands().back(), Bytes({0x80, 0xE6, 0x2B, static_cast<uint8_t>(c.index + 2), 0x00}));

    // OpenSSL enciphers with the public half; the token's raw operation gives the block back.
    const oracle::Pkey key = oracle::RsaPublic(modulus, exponent);
    const Bytes secret = Pattern(40, static_cast<uint8_t>(c.index));
    const Bytes cipher = oracle::EncryptPkcs1(key.get(), secret);
    // The raw operation gives back as many bytes as the modulus has, with the padding still in
    // front. The driver does not take it off, so UnpadType2 does it here before the secret is
    // compared.
    Bytes block(modulus.size());
    unsigned long blockLen = block.size();
    ASSERT_EQ(token_.RsaDecrypt(c.index, cipher.data(), cipher.size(), block.data(), &blockLen), CKR_OK);
    block.resize(blockLen);
    EXPECT_EQ(oracle::UnpadType2(block), secret);
    // The first command of a decipherment is its security environment. Its length 07 covers 80 01
    // 80 and four bytes from 84 02 on: the reference and one byte after it, which is left out of
    // this comparison.
    EXPECT_EQ(Sub(Commands()[0], 0, 11),
              Bytes({0x00, 0x22, 0x81, 0xB8, 0x07, 0x80, 0x01, 0x80, 0x84, 0x02, static_cast<uint8_t>(c.index + 2)}));
  }

  // The public half's lengths are told also when a buffer is too small, and nothing is copied.
  Bytes modulus(128, 0xEE), exponent(2, 0xEE);
  // The key at position 3 is the 1024-bit one from the loop. Its 128-byte modulus fits exactly,
  // and its 3-byte exponent does not fit in 2, so the exponent alone causes the refusal.
  unsigned long modulusLen = modulus.size(), exponentLen = exponent.size();
  EXPECT_EQ(token_.ReadRsaPublicKey(3, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(exponentLen, 3u);
  EXPECT_EQ(modulusLen, 128u);
  // The exponent still holds its EE filling, so not even the part that would have fitted was
  // copied.
  EXPECT_EQ(exponent, Bytes(2, 0xEE));
  // Takes the commands of the read above, so that the empty list at the end speaks only for the
  // two refused imports.
  Commands();
  // RSA keys come only from the token.
  EXPECT_EQ(token_.WriteRsaPublicKey(0, modulus.data(), 128, exponent.data(), 2), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token_.ImportRsaPrivateKey(0, exponent.data(), 2, 1024, modulus.data(), modulus.data(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr),
            CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(Commands().empty());
}

// A big-endian number left-padded to n bytes.
Bytes Padded(const Bytes& number, size_t n) { return oracle::Concat(Bytes(n - number.size(), 0x00), number); }

TEST_F(BankCommands, RsaKeysWrittenInPartsDecipherAsOpenSslEnciphers) {
  ASSERT_EQ(Login(), CKR_OK);
  core_->TakeCommands();
  const oracle::Pkey key = oracle::NewRsa(2048);
  const oracle::RsaParts p = oracle::PartsOf(key.get());
  // A number with a zero top byte can come out shorter than 128 bytes. The import refuses a part
  // of 127, so without the padding this test would fail for some keys and pass for others.
  const Bytes crt[5] = {Padded(p.p, 128), Padded(p.q, 128), Padded(p.dp, 128), Padded(p.dq, 128),
                        Padded(p.qinv, 128)};
  const unsigned char* parts[5] = {crt[0].data(), crt[1].data(), crt[2].data(), crt[3].data(), crt[4].data()};
  const unsigned long lengths[5] = {128, 128, 128, 128, 128};
  const unsigned long index = 5;
  const uint8_t reference = index + 2;

  ASSERT_EQ(token_.ImportRsaCrtKey(index, 2048, parts, lengths), CKR_OK);
  const auto crtCommands = Commands();
  // Each of the five parts takes two commands, a security environment and then the load, and both
  // are sent again for every part.
  ASSERT_EQ(crtCommands.size(), 10u);
  for (uint8_t part = 1; part <= 5; ++part) {
    // Part 1 has its pair at 0 and 1 and part 5 at 8 and 9, so the even places hold the security
    // environments and the odd ones the loads.
    EXPECT_EQ(crtCommands[2 * (part - 1)], Bytes({0x00, 0x22, 0x01, 0xB8, 0x04, 0x84, 0x02, reference, 0x23}));
    const Bytes& load = crtCommands[2 * part - 1];
    // The part number travels in the third header byte, and the last one is the length, 80 for 128
    // bytes.
    EXPECT_EQ(Sub(load, 0, 5), Bytes({0x00, 0x46, part, 0x00, 0x80}));
    // The token takes its numbers with the least significant byte first, the reverse of the
    // big-endian parts handed to the driver.
    EXPECT_EQ(Sub(load, 5, 128), Bytes(crt[part - 1].rbegin(), crt[part - 1].rend()));
  }

  // The exponent as four bytes, leading zeros and all.
  const Bytes exponent = Padded(p.e, 4);
  ASSERT_EQ(token_.WriteRsaPublicKey2048(index, p.n.data(), p.n.size(), exponent.data(), exponent.size()), CKR_OK);
  const Bytes reversed(p.n.rbegin(), p.n.rend());
  const auto publicCommands = Commands();
  ASSERT_EQ(publicCommands.size(), 4u);
  // The first 64 bytes of the reversed modulus travel inside the security environment. Its length
  // 46 is 70: 83 02 with the reference and 2B, then 89 40, then the 64 bytes.
  EXPECT_EQ(publicCommands[0], oracle::Concat(Bytes({0x00, 0x22, 0x01, 0xB8, 0x46, 0x83, 0x02, reference, 0x2B, 0x89,
                                                     0x40}),
                                              Sub(reversed, 0, 64)));
  // The other 192 bytes, C0, follow in the load and start where the first 64 ended: 64 + 192 =
  // 256.
  EXPECT_EQ(publicCommands[1], oracle::Concat(Bytes({0x00, 0x46, 0x0B, 0x00, 0xC0}), Sub(reversed, 64, 192)));
  EXPECT_EQ(publicCommands[2], Bytes({0x00, 0x22, 0x01, 0xB8, 0x04, 0x83, 0x02, reference, 0x2B}));
  // The exponent is reversed too, after the padding. An exponent of 65537 is 00 01 00 01 when
  // padded and travels as 01 00 01 00.
  EXPECT_EQ(publicCommands[3], oracle::Concat(Bytes({0x00, 0x46, 0x0D, 0x00, 0x04}), Bytes(exponent.rbegin(),
                                                                                          exponent.rend())));

  // The token reads back what OpenSSL made and deciphers what OpenSSL enciphers.
  Bytes modulus(256), readExponent(4);
  unsigned long modulusLen = modulus.size(), exponentLen = readExponent.size();
  ASSERT_EQ(token_.ReadRsaPublicKey(index, modulus.data(), &modulusLen, readExponent.data(), &exponentLen, 0), CKR_OK);
  modulus.resize(modulusLen);
  readExponent.resize(exponentLen);
  EXPECT_EQ(modulus, p.n);
  // The exponent was written as four bytes and comes back without its leading zeros, in the length
  // OpenSSL gives it.
  EXPECT_EQ(readExponent, p.e);
  const Bytes secret = Pattern(60, 0x31);
  const Bytes cipher = oracle::EncryptPkcs1(key.get(), secret);
  Bytes block(256);
  unsigned long blockLen = block.size();
  ASSERT_EQ(token_.RsaDecrypt(index, cipher.data(), cipher.size(), block.data(), &blockLen), CKR_OK);
  block.resize(blockLen);
  EXPECT_EQ(oracle::UnpadType2(block), secret);

  // The entry without a command sends nothing.
  Commands();
  EXPECT_EQ(token_.ReservedKeyWrite(), CKR_OK);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(BankCommands, KeyPartsOfTheWrongSizeAreRefusedBeforeAnythingIsSent) {
  const Bytes modulus = Pattern(256, 0x80), exponent = Hex("010001"), part = Pattern(128, 0x41);
  const Bytes longPart = Pattern(256, 0x41);
  const unsigned char* parts[5] = {part.data(), part.data(), part.data(), part.data(), part.data()};
  // The gap is at the third part. A driver that checked each part just before sending it would
  // have sent two parts by then, and the empty list would not hold.
  const unsigned char* missing[5] = {part.data(), part.data(), nullptr, part.data(), part.data()};
  const unsigned long lengths[5] = {128, 128, 128, 128, 128};
  // The short length is on the last part for the same reason: all five have to be looked at before
  // the first one goes out.
  const unsigned long shortOne[5] = {128, 128, 128, 128, 127};
  const unsigned long longOne[5] = {256, 128, 128, 128, 128};
  struct Case {
    const char* what;
    std::function<CK_RV()> call;
  };
  // The lambdas hold references to the buffers above and run in the loop below. The modulus buffer
  // has 256 bytes, so the case with 257 also needs the length to be refused before the bytes are
  // read. Part numbers run from 1 to 5, which makes 6 the first one outside.
  const Case cases[] = {
      {"a 1024-bit modulus", [&] { return token_.WriteRsaPublicKey2048(0, modulus.data(), 128, exponent.data(), 3); }},
      {"a 2056-bit modulus", [&] { return token_.WriteRsaPublicKey2048(0, modulus.data(), 257, exponent.data(), 3); }},
      {"no exponent", [&] { return token_.WriteRsaPublicKey2048(0, modulus.data(), 256, exponent.data(), 0); }},
      {"a five-byte exponent", [&] { return token_.WriteRsaPublicKey2048(0, modulus.data(), 256, part.data(), 5); }},
      {"no modulus", [&] { return token_.WriteRsaPublicKey2048(0, nullptr, 256, exponent.data(), 3); }},
      {"position 8", [&] { return token_.WriteRsaPublicKey2048(8, modulus.data(), 256, exponent.data(), 3); }},
      {"a 1024-bit CRT key", [&] { return token_.ImportRsaCrtKey(0, 1024, parts, lengths); }},
      {"a 4096-bit CRT key", [&] { return token_.ImportRsaCrtKey(0, 4096, parts, longOne); }},
      {"a part one byte short", [&] { return token_.ImportRsaCrtKey(0, 2048, parts, shortOne); }},
      {"a part missing", [&] { return token_.ImportRsaCrtKey(0, 2048, missing, lengths); }},
      {"CRT at position 8", [&] { return token_.ImportRsaCrtKey(8, 2048, parts, lengths); }},
      {"part 6", [&] { return token_.WriteRsaCrtPart(0x02, 6, part.data(), 128); }},
      {"a part of 256 bytes", [&] { return token_.WriteRsaCrtPart(0x02, 1, longPart.data(), 256); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), CKR_ARGUMENTS_BAD) << c.what;
    EXPECT_TRUE(Commands().empty()) << c.what;
  }
}

TEST_F(BankCommands, Sm2KeysRoundTripWithOpenSsl) {
  ASSERT_EQ(Login(), CKR_OK);
  // A pair made on the token: its point read back, OpenSSL's ciphertext deciphered.
  ASSERT_EQ(token_.GenerateSm2KeyPair(1, 0, 0, nullptr, nullptr), CKR_OK);
  // An uncompressed point: the byte 04, then 32 bytes each for X and Y.
  Bytes point(65);
  // second starts at 7 so that the 0 expected after the call shows it was written, although the
  // pointer for the second buffer is null.
  unsigned long pointLen = point.size(), second = 7;
  ASSERT_EQ(token_.ReadSm2PublicKey(1, point.data(), &pointLen, nullptr, &second), CKR_OK);
  EXPECT_EQ(pointLen, 65u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(point[0], 0x04);
  const oracle::Pkey tokenKey = oracle::Sm2Public(point);
  const Bytes message = Pattern(100, 9);
  const Bytes fromOpenSsl = oracle::Sm2Encrypt(tokenKey.get(), message);  // 04 X Y C3 C2
  Bytes plain(100);
  unsigned long plainLen = plain.size();
  // The driver takes the ciphertext without OpenSSL's leading 04, so it starts one byte in. What
  // is left is 64 bytes of point, 32 of hash and 100 of data.
  ASSERT_EQ(token_.Sm2Decrypt(1, fromOpenSsl.data() + 1, fromOpenSsl.size() - 1, plain.data(), &plainLen), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), message);

  // A pair made by OpenSSL and written: the token's ciphertext deciphers with OpenSSL, and
  // its verification takes OpenSSL's signature.
  const oracle::Pkey own = oracle::NewSm2();
  const Bytes ownPoint = oracle::Sm2PublicPoint(own.get());
  const Bytes scalar = oracle::Sm2PrivateScalar(own.get());
  ASSERT_EQ(token_.WriteSm2PublicKey(2, ownPoint.data(), ownPoint.size()), CKR_OK);
  ASSERT_EQ(token_.WriteSm2PrivateKey(2, scalar.data(), scalar.size()), CKR_OK);
  // A ciphertext is 96 bytes longer than its message: 64 for the point and 32 for the hash.
  Bytes cipher(message.size() + 96);
  unsigned long cipherLen = cipher.size();
  ASSERT_EQ(token_.Sm2Encrypt(2, ownPoint.data(), message.data(), message.size(), cipher.data(), &cipherLen), CKR_OK);
  EXPECT_EQ(cipherLen, message.size() + 96);
  // The token's ciphertext comes without the leading 04, which OpenSSL needs, so it is put back in
  // front.
  EXPECT_EQ(oracle::Sm2Decrypt(own.get(), oracle::Concat(Hex("04"), cipher)), message);
  // ... and the token deciphers its own ciphertext.
  plainLen = plain.size();
  ASSERT_EQ(token_.Sm2Decrypt(2, cipher.data(), cipherLen, plain.data(), &plainLen), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), message);
  const Bytes signature = oracle::Sm2Sign(own.get(), message);
  // The driver's verification takes a digest, not the message. In SM2 the digest also covers the
  // signer's public key, which is why the point goes in here.
  const Bytes digest = oracle::Sm2Digest(ownPoint, message);
  EXPECT_EQ(token_.VerifySignature(2, digest.data(), digest.size(), signature.data(), signature.size()), CKR_OK);
  Bytes forged = signature;
  forged[10] ^= 0x01;
  // One flipped bit must be enough. Without this case a verification that accepted anything would
  // pass the check above.
  EXPECT_EQ(token_.VerifySignature(2, digest.data(), digest.size(), forged.data(), forged.size()), CKR_DEVICE_ERROR);

  // The records as the token receives them: 51 for the point, 44 for the scalar.
  core_->TakeCommands();
  ASSERT_EQ(token_.WriteSm2PublicKey(3, ownPoint.data(), ownPoint.size()), CKR_OK);
  ASSERT_EQ(token_.WriteSm2PrivateKey(3, scalar.data(), scalar.size()), CKR_OK);
  const auto writes = Commands();
  // The lengths nest. 48 is 72, all that follows it; 47 is 71, all after itself; and 82 00 41
  // announces the 65 bytes of the point. 05 in the header is position 3 plus 2.
  EXPECT_EQ(writes[0], oracle::Concat(Hex("803C1B0548470F0051820041"), ownPoint));
  // The scalar's record is built the same way with 32 bytes: 27 is 39, 26 is 38, and 82 00 20
  // announces the scalar.
  EXPECT_EQ(writes[1], oracle::Concat(Hex("803C130527260F0044820020"), scalar));
}

TEST_F(BankCommands, Sm2SizesAreCheckedBeforeTheToken) {
  ASSERT_EQ(Login(), CKR_OK);
  ASSERT_EQ(token_.GenerateSm2KeyPair(0, 0, 0, nullptr, nullptr), CKR_OK);
  core_->TakeCommands();
  // Only the size of these buffers matters. The cases are refused before the token could look at
  // the point or the data.
  const Bytes point(65, 0x04);
  const Bytes data(513, 0x11);
  Bytes out(700);
  struct Case {
    const char* what;
    bool encrypt;
    unsigned long len, room;
    CK_RV rv;
    unsigned long needed;
  };
  // A message has at most 512 bytes, so a ciphertext has at most 512 + 96 = 608. A ciphertext of
  // 96 would hold no message and is out of range too. A wrong length leaves the caller's room at
  // 700, and a small buffer gets the size needed: 608 to encipher 512 bytes, 512 to decipher 608.
  const Case cases[] = {
      {"513 bytes to encipher", true, 513, 700, CKR_DATA_LEN_RANGE, 700},
      {"512 bytes in 607", true, 512, 607, CKR_BUFFER_TOO_SMALL, 608},
      {"609 bytes to decipher", false, 609, 700, CKR_DATA_LEN_RANGE, 700},
      {"96 bytes to decipher", false, 96, 700, CKR_DATA_LEN_RANGE, 700},
      {"608 bytes in 511", false, 608, 511, CKR_BUFFER_TOO_SMALL, 512},
  };
  for (const Case& c : cases) {
    unsigned long room = c.room;
    const CK_RV rv = c.encrypt ? token_.Sm2Encrypt(0, point.data(), data.data(), c.len, out.data(), &room)
                               : token_.Sm2Decrypt(0, data.data(), c.len, out.data(), &room);
    EXPECT_EQ(rv, c.rv) << c.what;
    EXPECT_EQ(room, c.needed) << c.what;
    EXPECT_TRUE(Commands().empty()) << c.what;
  }
  // A key index past the eight positions names no key.
  unsigned long room = out.size();
  // The 200 bytes are within the limits for a ciphertext, so only the position can be the reason
  // for the refusal.
  EXPECT_EQ(token_.Sm2Decrypt(8, data.data(), 200, out.data(), &room), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.GenerateSm2KeyPair(8, 0, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);

  // Deciphering needs the user's login on the token.
  token_.CloseDevice();
  // The power cycle ends the login made at the start of the test. The device is opened again
  // without a new one.
  core_->Token().PowerOff();
  core_->Token().PowerOn();
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  // These bytes are no real ciphertext, but their length is valid. The code expected below
  // therefore has to come from the missing login and not from a size check.
  const Bytes cipher = Pattern(200, 3);
  room = out.size();
  EXPECT_EQ(token_.Sm2Decrypt(0, cipher.data(), cipher.size(), out.data(), &room), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(BankScripted, KeyAndInformationStatusWords) {
  // The SM2 point's answer must be the point's and no more.
  answers_[Hex("80E61B02")] = Hex("518200410401029000");
  unsigned char point[65];
  unsigned long pointLen = sizeof point;
  EXPECT_EQ(token_.ReadSm2PublicKey(0, point, &pointLen, nullptr, nullptr), CKR_DEVICE_ERROR);
  // The opposite case: 65 bytes are there, but the record announces 0042, which is 66. An
  // announced length other than that of a point is refused.
  answers_[Hex("80E61B02")] = oracle::Concat(Hex("5182004204"), oracle::Concat(Bytes(64, 0x33), Hex("9000")));
  EXPECT_EQ(token_.ReadSm2PublicKey(0, point, &pointLen, nullptr, nullptr), CKR_DEVICE_ERROR);

  // 6F87 gives the vendor code for the RSA key commands and the information reads, a
  // device error for the others.
  answers_[Hex("002201B8")] = Hex("6F87");
  EXPECT_EQ(token_.GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_VENDOR_6F87);
  EXPECT_EQ(token_.GenerateSm2KeyPair(0, 0, 0, nullptr, nullptr), CKR_DEVICE_ERROR);
  answers_[Hex("80EA0000")] = Hex("6F87");
  unsigned char serial[8];
  EXPECT_EQ(token_.GetSerialNumber(serial), CKR_VENDOR_6F87);
  // 02 is the reference for position 0. Writing an SM2 key belongs with the calls that give the
  // vendor code, unlike making one.
  answers_[Hex("803C1B02")] = Hex("6F87");
  const Bytes sm2Point = oracle::Concat(Hex("04"), Bytes(64, 0x21));
  EXPECT_EQ(token_.WriteSm2PublicKey(0, sm2Point.data(), sm2Point.size()), CKR_VENDOR_6F87);

  // The customer code stays FF FF FF FF when the exchange fails.
  answers_[Hex("80FC0200")] = Hex("01");
  // Starts at 0 so that the -1 expected below, four bytes of FF, can only have been written by the
  // call.
  int code = 0;
  EXPECT_EQ(token_.GetCustomerCode(&code), CKR_DEVICE_ERROR);
  EXPECT_EQ(code, -1);
  answers_[Hex("80FC0200")] = Hex("4252544D9000");
  EXPECT_EQ(token_.GetCustomerCode(&code), CKR_OK);
  // The four bytes are compared as they lie in memory, so the check does not depend on the byte
  // order of the machine.
  EXPECT_EQ(std::memcmp(&code, "BRTM", 4), 0);

  char model[16] = {};
  ASSERT_EQ(token_.GetModelName(model), CKR_OK);
  EXPECT_STREQ(model, "Harbinger5810");
  CK_MECHANISM_TYPE list[27];
  // One entry short of the 27 in the list. The call must refuse and report the full count, so that
  // the caller can come back with enough room.
  CK_ULONG count = 26;
  EXPECT_EQ(token_.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 27u);
}

TEST_F(BankScripted, KeyWritesStopAtTheFirstRefusal) {
  const Bytes modulus = Pattern(256, 0x80), exponent = Hex("010001"), part = Pattern(128, 0x41);
  const unsigned char* parts[5] = {part.data(), part.data(), part.data(), part.data(), part.data()};
  const unsigned long lengths[5] = {128, 128, 128, 128, 128};
  struct Case {
    // One refused header is tried on both writes. A write that never sends this header has to go
    // through in full, 4 commands for the public key and 10 for the CRT parts.
    const char* header;
    const char* answer;
    CK_RV publicRv;
    size_t publicSent;
    CK_RV crtRv;
    size_t crtSent;
  };
  // 6F87 gives the vendor code only as the answer to a first security environment.
  const Case cases[] = {
      {"002201B8", "6F87", CKR_VENDOR_6F87, 1, CKR_VENDOR_6F87, 1},
      {"002201B8", "6A88", CKR_DEVICE_ERROR, 1, CKR_DEVICE_ERROR, 1},
      {"00460B00", "6F87", CKR_DEVICE_ERROR, 2, CKR_OK, 10},
      {"00460D00", "6700", CKR_DEVICE_ERROR, 4, CKR_OK, 10},
      {"00460300", "6F87", CKR_OK, 4, CKR_DEVICE_ERROR, 6},
      {"00460500", "6982", CKR_OK, 4, CKR_DEVICE_ERROR, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.answer);
    // Only one header may be refused at a time. A refusal left over from the case before would
    // stop the writes too early.
    answers_.clear();
    answers_[Hex(c.header)] = Hex(c.answer);
    core_->commands.clear();
    EXPECT_EQ(token_.WriteRsaPublicKey2048(1, modulus.data(), 256, exponent.data(), 3), c.publicRv);
    EXPECT_EQ(core_->commands.size(), c.publicSent);
    core_->commands.clear();
    EXPECT_EQ(token_.ImportRsaCrtKey(1, 2048, parts, lengths), c.crtRv);
    EXPECT_EQ(core_->commands.size(), c.crtSent);
  }
}

TEST_F(BankScripted, DecipheringGathersItsWholeResult) {
  const Bytes block = Pattern(128, 3);
  struct Case {
    const char* what;
    std::map<Bytes, Bytes> answers;
    CK_RV rv;
    Bytes result;
  };
  // Each case scripts the token by header: 2A deciphers, C0 fetches what 61xx announces, 80 5E
  // fetches a result the token has kept, and 80 36 is asked after 9001 until the button is
  // settled. The answer to 80 36 holds a first byte and an inner status word before its own 9000,
  // so 01 69 82 90 00 leads to 80 5E and 08 6F 89 90 00 is a cancellation.
  const Case cases[] = {
      {"at once", {{Hex("002A8086"), Hex("0A0B0C9000")}}, CKR_OK, Hex("0A0B0C")},
      {"with more to get",
       {{Hex("002A8086"), Hex("0A0B6102")}, {Hex("00C00000"), Hex("0C0D9000")}},
       CKR_OK,
       Hex("0A0B0C0D")},
      {"kept for 80 5E", {{Hex("002A8086"), Hex("6982")}, {Hex("805E0000"), Hex("0E0F9000")}}, CKR_OK, Hex("0E0F")},
      {"more without end", {{Hex("002A8086"), Hex("6101")}, {Hex("00C00000"), Hex("6101")}}, CKR_DEVICE_ERROR, {}},
      {"refused", {{Hex("002A8086"), Hex("6A80")}}, CKR_DEVICE_ERROR, {}},
      {"6F87 to the security environment", {{Hex("002281B8"), Hex("6F87")}}, CKR_VENDOR_6F87, {}},
      // A result is never empty: an answer without one did not decipher.
      {"9000 without a result", {{Hex("002A8086"), Hex("9000")}}, CKR_DEVICE_ERROR, {}},
      {"after the press, kept for 80 5E",
       {{Hex("002A8086"), Hex("9001")}, {Hex("80360000"), Hex("0169829000")}, {Hex("805E0000"), Hex("0E0F9000")}},
       CKR_OK,
       Hex("0E0F")},
      {"after the press, a bare 9000", {{Hex("002A8086"), Hex("9001")}, {Hex("80360000"), Hex("0190009000")}},
       CKR_DEVICE_ERROR, {}},
      {"after the press, 80 5E without a result",
       {{Hex("002A8086"), Hex("9001")}, {Hex("80360000"), Hex("0169829000")}, {Hex("805E0000"), Hex("9000")}},
       CKR_DEVICE_ERROR, {}},
      {"cancelled on the token", {{Hex("002A8086"), Hex("9001")}, {Hex("80360000"), Hex("086F899000")}}, CKR_CANCEL,
       {}},
  };
  // The timing is shared by the whole process. The cases that wait for a press run with a short
  // value here, and both values go back to 0 after the loop, so that later tests do not inherit
  // it.
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
  FakeFrm::Get().Reset();
  for (const Case& c : cases) {
    answers_ = c.answers;
    core_->commands.clear();
    Bytes out(16, 0xEE);
    unsigned long len = out.size();
    EXPECT_EQ(token_.RsaDecrypt(2, block.data(), block.size(), out.data(), &len), c.rv) << c.what;
    if (c.rv == CKR_OK) {
      // The buffer is compared only after a success and only up to the length returned. The EE
      // filling behind it is no part of the result.
      EXPECT_EQ(Sub(out, 0, len), c.result) << c.what;
    }
    // The security environment is the first command in each case, the refused ones included. Its
    // 04 is position 2 plus 2.
    EXPECT_EQ(core_->commands[0], Hex("002281B80780018084020423")) << c.what;
  }
  UserPromptBridge::SetButtonTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  // Its length is told to a caller without room.
  answers_ = {{Hex("002A8086"), Hex("0A0B0C9000")}};
  // Room for 2 bytes when the result has 3: the call refuses and puts the 3 into the length.
  unsigned long len = 2;
  Bytes out(2);
  EXPECT_EQ(token_.RsaDecrypt(2, block.data(), block.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
}

TEST_F(BankScripted, RawCommandsAreParsedAndBounded) {
  // Sends one raw command with room for 64 bytes of answer. The answer is handed on only after a
  // success, so a failed call leaves the caller's bytes as they were.
  auto raw = [this](const Bytes& command, Bytes* answer = nullptr) {
    unsigned char out[64];
    unsigned long len = sizeof out;
    const CK_RV rv = token_.SendRawApdu(command.data(), command.size(), out, &len, 0, nullptr, 0);
    if (answer != nullptr && rv == CKR_OK) answer->assign(out, out + len);
    return rv;
  };
  // Four header bytes and a single length byte are refused, although the driver sends this same
  // command itself when it needs a challenge. The accepted commands here carry data or an extended
  // length.
  EXPECT_EQ(raw(Hex("0084000008")), CKR_ARGUMENTS_BAD);
  // A header without an entry in answers_ is answered with 9000, so this succeeds without a
  // script.
  EXPECT_EQ(raw(Hex("00A40400023F00")), CKR_OK);
  EXPECT_EQ(core_->commands.back(), Hex("00A40400023F00"));
  // The three bytes after the header are an extended length, 00 and then 0100 for 256 bytes
  // expected. They must reach the token unchanged.
  EXPECT_EQ(raw(Hex("80CA0000000100")), CKR_OK);
  EXPECT_EQ(core_->commands.back(), Hex("80CA0000000100"));
  answers_[Hex("80CA0000")] = Hex("0A0B6F87");
  EXPECT_EQ(raw(Hex("80CA0000000100")), CKR_VENDOR_6F87);
  answers_[Hex("80CA0000")] = Hex("0A0B9000");
  Bytes answer;
  EXPECT_EQ(raw(Hex("80CA0000000100"), &answer), CKR_OK);
  // The status word is taken off, and the caller gets only the two data bytes.
  EXPECT_EQ(answer, Hex("0A0B"));

  // Longer than the token takes once encoded: refused before anything is sent.
  core_->commands.clear();
  // 4 header bytes, 3 of extended length and 0FFF = 4095 of data make the 4102. One more data byte
  // in the next command goes over the limit.
  Bytes longest = oracle::Concat(Hex("80D60000000FFF"), Bytes(0x0FFF, 0x55));  // 4102 bytes encoded
  EXPECT_EQ(raw(longest), CKR_OK);
  Bytes tooLong = oracle::Concat(Hex("80D60000001000"), Bytes(0x1000, 0x55));  // 4103
  EXPECT_EQ(raw(tooLong), CKR_ARGUMENTS_BAD);
  // Only the first of the two arrived, so the longer one was refused by the driver and not by the
  // token.
  EXPECT_EQ(core_->commands.size(), 1u);
}

// --- Files ------------------------------------------------------------------------------------------------

TEST_F(BankCommands, FilesGoInPiecesOf232) {
  // Into the application, where the store's files are.
  const Bytes app = Hex("5155494C4C4D41524B2D514D504B0000");
  ASSERT_EQ(token_.SelectAid(app.data(), app.size()), CKR_OK);
  unsigned long size = 0;
  ASSERT_EQ(token_.GetFileSize(0xA002, &size), CKR_OK);
  EXPECT_EQ(size, 0x2000u);
  core_->TakeCommands();

  const Bytes data = Pattern(500, 1);
  ASSERT_EQ(token_.UpdateBinary(0xA002, 0, data.data(), data.size()), CKR_OK);
  const auto updates = Commands();
  ASSERT_EQ(updates.size(), 3u);
  // 500 bytes go as 232 + 232 + 36. The offsets in the headers are 0000, 00E8 = 232 and 01D0 =
  // 464, and the last length is 24 = 36.
  EXPECT_EQ(Sub(updates[0], 0, 5), Hex("80D60000E8"));
  EXPECT_EQ(Sub(updates[1], 0, 5), Hex("80D600E8E8"));
  EXPECT_EQ(Sub(updates[2], 0, 5), Hex("80D601D024"));

  struct Case {
    unsigned long offset, len;
    std::vector<Bytes> reads;
  };
  // 464 is exactly two pieces, with no empty third read. 62 bytes from the start of the file go as
  // 24 and 38, 18 and 26 in the headers, although they would fit in one piece. 63 bytes from
  // offset 10 do go in one. Offset 300 is 012C and 200 bytes are C8.
  const Case cases[] = {
      {0, 464, {Hex("80B00000E8"), Hex("80B000E8E8")}},
      {0, 62, {Hex("80B0000018"), Hex("80B0001826")}},
      {10, 63, {Hex("80B0000A3F")}},
      {300, 200, {Hex("80B0012CC8")}},
  };
  for (const Case& c : cases) {
    Bytes back(c.len);
    ASSERT_EQ(token_.ReadBinary(0xA002, back.data(), c.offset, c.len), CKR_OK) << c.len;
    EXPECT_EQ(Commands(), c.reads) << c.len;
    // The commands alone would not show pieces put together in the wrong place, so the bytes are
    // compared with the part of the pattern that was written there.
    EXPECT_EQ(back, Sub(data, c.offset, c.len)) << c.len;
  }
  // Past the 16-bit offsets nothing is sent.
  Bytes back(10);
  // FFFA is 65530, and 10 bytes from there end at 65540, past the 65536 that two bytes of offset
  // can address. The start alone would still fit.
  EXPECT_EQ(token_.ReadBinary(0xA002, back.data(), 0xFFFA, 10), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(token_.GetFileId(3), 0xFFFF);
}

TEST_F(BankCommands, WritesTheTokenCannotTakeAreRefusedBeforeAnythingIsSent) {
  const Bytes app = Hex("5155494C4C4D41524B2D514D504B0000");
  ASSERT_EQ(token_.SelectAid(app.data(), app.size()), CKR_OK);
  core_->TakeCommands();
  const Bytes data = Pattern(16, 3);
  struct Case {
    const char* what;
    unsigned long offset;
    const unsigned char* data;
    unsigned long len;
    CK_RV rv;
  };
  // Nothing to write is a success even without a buffer, while a length without a buffer is not.
  // FFF8 + 16 ends at 10008, past the range. The offset 10000 cut to 16 bits would be 0 and would
  // overwrite the start of the file, so it has to be refused whole.
  const Case cases[] = {
      {"nothing to write", 0, nullptr, 0, CKR_OK},
      {"no data", 0, nullptr, 16, CKR_ARGUMENTS_BAD},
      {"past the 16-bit offsets", 0xFFF8, data.data(), 16, CKR_ARGUMENTS_BAD},
      {"offset beyond them", 0x10000, data.data(), 1, CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_.UpdateBinary(0xA002, c.offset, c.data, c.len), c.rv) << c.what;
    EXPECT_TRUE(Commands().empty()) << c.what;
  }
}

TEST_F(BankCommands, TheHeaderFileTakesTheSerialTheTokenReports) {
  const Bytes app = Hex("5155494C4C4D41524B2D514D504B0000");
  ASSERT_EQ(token_.SelectAid(app.data(), app.size()), CKR_OK);
  ASSERT_EQ(token_.SelectFile(0xA001), CKR_OK);
  core_->TakeCommands();
  // 474 bytes are 232 + 232 + 10, hence the 0A of the third read. The EE filling makes the zeros
  // checked below come from the read and not from the buffer.
  Bytes header(474, 0xEE);
  ASSERT_EQ(token_.ReadBinary(0xA001, header.data(), 0, header.size()), CKR_OK);
  // The fourth command asks for the token's information. The driver takes the serial number from
  // it and puts it over bytes 58 to 73 of what the file gave.
  EXPECT_EQ(Commands(),
            (std::vector<Bytes>{Hex("80B00000E8"), Hex("80B000E8E8"), Hex("80B001D00A"), Hex("80FC020020")}));
  // The fresh token's header file is empty but for the serial number the token reports.
  EXPECT_EQ(std::string(header.begin() + 58, header.begin() + 74), "58100A0B0C0D0E25");
  EXPECT_EQ(Sub(header, 0, 58), Bytes(58, 0x00));

  // A token that refuses its information: its status word is the result.
  Fault refused;
  // The fault goes by the instruction byte, so the file reads still succeed and only the
  // information is refused.
  refused.ins = 0xFC;
  refused.sw = 0x6A82;
  core_->Token().AddFault(refused);
  // The token's word itself comes back here, not a CKR code. Formatting turns the same refusal
  // into a device error.
  EXPECT_EQ(token_.ReadBinary(0xA001, header.data(), 0, header.size()), 0x6A82u);
}

// --- Formatting and erasing ----------------------------------------------------------------------------

TEST_F(BankCommands, FormattingSetsTheUserPinAndWritesTheHeaderWithTheSerial) {
  FormatTokenParams params{};
  const char* pin = "97531864";
  // The parameters hold the address of the PIN text, not its digits, so the pointer itself is
  // copied. The text has to live until FormatToken returns; a string literal does.
  std::memcpy(params.bytes + FormatTokenParams::kUserPinPointer, &pin, sizeof pin);
  QmfsHeader header{};
  std::memcpy(header.bytes, "QMFS", 4);
  ASSERT_EQ(token_.FormatToken(&params, &header, 0), CKR_OK);
  // The store type 0 became the module's own.
  uint64_t storeType = 0;
  std::memcpy(&storeType, params.bytes + FormatTokenParams::kStoreType, sizeof storeType);
  EXPECT_EQ(storeType, 0x20001u);
  const auto commands = Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(WithIns(commands, {0x3E}).size(), 1u);
  // WithIns keeps the commands whose second byte is in its list, so this counts the reads of the
  // token's key.
  EXPECT_EQ(WithIns(commands, {0xE6}).size(), 2u) << "the token's key is read again after the new PIN";
  // The new PIN is the token's.
  EXPECT_EQ(Login(kPin), CKR_PIN_INCORRECT);
  // The failed login before it has cost a try, and the new PIN must still be accepted.
  EXPECT_EQ(Login(pin), CKR_OK);
  // The header file holds the store's record and the serial number.
  Bytes file(474);
  ASSERT_EQ(token_.SelectFile(0xA001), CKR_OK);
  // One piece of 232 is enough: it holds the mark at the start, 51 4D 46 53 for QMFS, and the
  // serial number that ends before byte 74.
  ASSERT_EQ(token_.ReadBinary(0xA001, file.data(), 0, 232), CKR_OK);
  EXPECT_EQ(Sub(file, 0, 4), Hex("514D4653"));
  EXPECT_EQ(std::string(file.begin() + 58, file.begin() + 74), "58100A0B0C0D0E25");

  // A token that refuses its information: a device error, and the header is not written.
  Fault refused;
  refused.ins = 0xFC;
  refused.sw = 0x6A82;
  core_->Token().AddFault(refused);
  core_->TakeCommands();
  EXPECT_EQ(token_.FormatToken(&params, &header, 0), CKR_DEVICE_ERROR);
  // Without the information there is no serial number for the header, so no write command, D6, may
  // go out at all.
  EXPECT_TRUE(WithIns(Commands(), {0xD6}).empty());
  EXPECT_EQ(token_.FormatToken(nullptr, &header, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(BankCommands, AFormatLeavesNoKeyOfTheOwnerBefore) {
  // The owner before: a key pair on the token and a secret enciphered for it.
  ASSERT_EQ(Login(), CKR_OK);
  // Position 0 is used again for both attempts at the end, so they ask for this very key.
  const oracle::Pkey key = MakeRsaKey(0);
  ASSERT_TRUE(key);
  const Bytes cipher = oracle::EncryptPkcs1(key.get(), Pattern(32, 7));

  FormatTokenParams params{};
  const char* pin = "Lin-4417-2026";
  std::memcpy(params.bytes + FormatTokenParams::kUserPinPointer, &pin, sizeof pin);
  // The header may be null. This format is only about the PIN and the keys.
  ASSERT_EQ(token_.FormatToken(&params, nullptr, 0), CKR_OK);
  // The new owner's login has to succeed first. Otherwise the refusals below could come from a
  // missing login and would say nothing about the old key.
  ASSERT_EQ(Login(pin), CKR_OK);
  core_->TakeCommands();
  // The new owner, logged in, can neither decipher with the old key nor read it.
  Bytes out(128);
  unsigned long outLen = out.size();
  // Any error will do here and below. What counts is that the old key cannot be used, not which
  // code says so.
  EXPECT_NE(token_.RsaDecrypt(0, cipher.data(), cipher.size(), out.data(), &outLen), CKR_OK);
  Bytes modulus(128), exponent(4);
  unsigned long modulusLen = modulus.size(), exponentLen = exponent.size();
  EXPECT_NE(token_.ReadRsaPublicKey(0, modulus.data(), &modulusLen, exponent.data(), &exponentLen, 0), CKR_OK);
}

TEST_F(BankCommands, ErasingTakesTheUserPinAndAMacUnderTheEraseKey) {
  ASSERT_EQ(Login(), CKR_OK);
  ASSERT_EQ(token_.GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
  const Bytes app = Hex("5155494C4C4D41524B2D514D504B0000");
  // The pattern makes the zeros read at the end a result of the erase.
  const Bytes data = Pattern(16, 5);
  ASSERT_EQ(token_.SelectAid(app.data(), app.size()), CKR_OK);
  ASSERT_EQ(token_.SelectFile(0xA002), CKR_OK);
  ASSERT_EQ(token_.UpdateBinary(0xA002, 0, data.data(), data.size()), CKR_OK);
  core_->TakeCommands();

  // A wrong PIN: the PIN codes, and no erase is sent.
  const std::string wrong = "11112222";
  EXPECT_EQ(token_.EraseToken(reinterpret_cast<const unsigned char*>(wrong.data()), wrong.size()), CKR_PIN_INCORRECT);
  // The PIN is checked by the token before the erase is built, so a wrong one ends the call with
  // no EE command sent.
  EXPECT_TRUE(WithIns(Commands(), {0xEE}).empty());

  // The user PIN: the erase goes, MACed under the erase key, and the token is empty.
  ASSERT_EQ(token_.EraseToken(reinterpret_cast<const unsigned char*>(kPin.data()), kPin.size()), CKR_OK);
  const auto commands = Commands();
  const auto erase = WithIns(commands, {0xEE});
  ASSERT_EQ(erase.size(), 1u);
  // Of the six data bytes, 3F 00 are the first two, which leaves four for the MAC.
  EXPECT_EQ(Sub(erase[0], 0, 7), Hex("84EE0000063F00"));
  const auto challenges = WithIns(commands, {0x84});
  EXPECT_EQ(challenges.back(), Hex("0084000008"));
  // The application is selected again before the file is read. Both are still there after the
  // erase, and only the content is gone.
  ASSERT_EQ(token_.SelectAid(app.data(), app.size()), CKR_OK);
  ASSERT_EQ(token_.SelectFile(0xA002), CKR_OK);
  Bytes back(16);
  ASSERT_EQ(token_.ReadBinary(0xA002, back.data(), 0, back.size()), CKR_OK);
  EXPECT_EQ(back, Bytes(16, 0x00));
  unsigned char modulus[128], exponent[4];
  unsigned long modulusLen = sizeof modulus, exponentLen = sizeof exponent;
  // The key pair from the start of the test has gone as well, not only the files.
  EXPECT_EQ(token_.ReadRsaPublicKey(0, modulus, &modulusLen, exponent, &exponentLen, 0), CKR_DEVICE_ERROR);

  // An erase key the token does not share: its MAC is refused.
  std::ofstream(keys_.Path(), std::ios::app) << "erase_mac_key = " << BankKeys::Hex(oracle::RandomBytes(8)) << "\n";
  // The settings are read again from the file, which now has the random erase key at its end.
  Settings::UseFile(keys_.Path());
  // EraseFileSystem takes no PIN here, so the MAC alone decides whether the token accepts the
  // erase.
  EXPECT_EQ(token_.EraseFileSystem(nullptr, 0), CKR_GENERAL_ERROR);
  // The command did go out this time, so the refusal came from the token and not from a check in
  // the driver.
  EXPECT_EQ(WithIns(Commands(), {0xEE}).size(), 1u);
}

}  // namespace
}  // namespace talmor::test
