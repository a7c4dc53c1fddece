// Formatting and erasing of the first family through its driver, against the simulated
// card in an in-process reader and on the simulated USB bus. The card checks every MAC
// under the keys of the test's settings file; afterwards the new PINs, keys and files must
// work on the card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/FormatTokenParams.h"
#include "core/ModuleConfig.h"
#include "core/QmfsHeader.h"
#include "token5815_format_block.h"
#include "token5815_transports.h"
#include "tokens/card/CToken5815Auto.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
const std::string kOldUserPin = "11112222";
const std::string kOldSoPin = "99998888";

const unsigned char* Pin(const std::string& pin) { return reinterpret_cast<const unsigned char*>(pin.data()); }

uint64_t StoreTypeOf(const FormatTokenParams& p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p.bytes[FormatTokenParams::kStoreType + i];
  return value;
}

QmfsHeader SampleHeader() {
  QmfsHeader header{};
  for (size_t i = 0; i < QmfsHeader::kSize; ++i) header.bytes[i] = static_cast<uint8_t>(0x30 + i % 40);
  return header;
}

// The plain data of a MACed command as the reader got it: after header and Lc, without
// the 4-byte MAC (and without what the reader appended).
Bytes MacedData(const Bytes& sent) { return Bytes(sent.begin() + 5, sent.begin() + 5 + sent[4] - 4); }

std::vector<Bytes> WithHeader(const std::vector<Bytes>& sent, const Bytes& header) {
  std::vector<Bytes> out;
  for (const Bytes& s : sent) {
    if (s.size() >= 4 && std::equal(header.begin(), header.end(), s.begin())) out.push_back(s);
  }
  return out;
}

class Token5815Format : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    line_.TakeSent();  // the card's serial, read at the opening
    token_.SetKeyPositionSource([this](CK_ULONG) { return positions_; });
  }
  void TearDown() override {
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  void PersonalizeOld() {
    tokensim::PersonalizeSpec spec;
    spec.soPin = kOldSoPin;
    spec.userPin = kOldUserPin;
    card_.Personalize(spec);
  }

  CK_RV SelectApplication() {
    Bytes aid(16, 0);
    std::memcpy(aid.data(), "QUILLMARK-QMPK", 14);
    return token_.SelectAid(aid.data(), aid.size());
  }

  CK_RV LogIn(CK_ULONG user, const std::string& pin) {
    return token_.VerifyPin(true, user, Pin(pin), pin.size(), nullptr);
  }

  FamilyKeys keys_;
  tokensim::Card5815 card_{keys_.Card()};
  CardTransport line_{GetParam(), card_};
  std::unique_ptr<CToken5815Auto> driver_ = line_.MakeToken();
  CToken5815Auto& token_ = *driver_;
  uint8_t positions_ = 2;
};

TEST_P(Token5815Format, ABlankCardBecomesAWorkingToken) {
  const FormatBlock plan;
  FormatTokenParams params = plan.Make();
  QmfsHeader header = SampleHeader();
  const QmfsHeader original = header;
  ASSERT_EQ(token_.FormatToken(&params, &header, 0), CKR_OK);
  EXPECT_EQ(StoreTypeOf(params), 0x20001u) << "a store type of 0 is the module's own";
  const auto code = card_.CustomerCode();
  EXPECT_EQ(std::memcmp(code.data(), GetModuleConfig().customerCode, 4), 0);

  // The records as the card received them.
  const std::vector<Bytes> sent = line_.TakeSent();
  const std::vector<Bytes> application = WithHeader(sent, {0x84, 0xE0, 0x01, 0x00});
  ASSERT_EQ(application.size(), 1u);
  const Bytes appRecord = MacedData(application[0]);
  EXPECT_EQ(Bytes(appRecord.begin(), appRecord.begin() + 6), (Bytes{0x20, 0x01, 0x06, 0x01, 0x08, 0xD6}));
  // Key records A and B for each container, under references 01 and 02 only.
  for (uint8_t reference : {1, 2, 3}) {
    std::vector<Bytes> kinds;
    for (const Bytes& s : WithHeader(sent, {0x84, 0xF0, 0x00, reference})) {
      const Bytes record = MacedData(s);
      if (record.size() == 19) kinds.push_back(Bytes(record.begin(), record.begin() + 2));
    }
    const std::vector<Bytes> expectedKinds = {{0x04, 0x0A}, {0x01, 0x0A}};
    EXPECT_EQ(kinds, reference <= 2 ? expectedKinds : std::vector<Bytes>{}) << int{reference};
  }
  bool userTries = false, soTries = false;
  for (const Bytes& s : sent) {
    if (s.size() < 14 || s[0] != 0x84 || s[1] != 0xF0 || s[6] != 0x10 || s[7] != 0x8B) continue;
    const Bytes record = MacedData(s);
    userTries |= s[3] == 0x00 && record[7] == 0x66;
    soTries |= s[3] == 0x01 && record[7] == 0xAA;
  }
  EXPECT_TRUE(userTries) << "user PIN record with 6 tries in both nibbles";
  EXPECT_TRUE(soTries) << "SO PIN record with 10 tries in both nibbles";

  // The new PINs log in, the counters are as asked.
  ASSERT_EQ(SelectApplication(), CKR_OK);
  EXPECT_EQ(LogIn(CKU_USER, plan.userPin), CKR_OK);
  EXPECT_EQ(LogIn(CKU_SO, plan.soPin), CKR_OK);
  PinStatusRecord pins{};
  ASSERT_EQ(token_.GetPinStatus(&pins), CKR_OK);
  EXPECT_EQ(pins.userMaxTries, 6);
  EXPECT_EQ(pins.soMaxTries, 10);

  // The header file holds the header (with the versions from the answer to reset) and
  // empty directories; the areas have the sizes asked for.
  unsigned long size = 0;
  ASSERT_EQ(token_.GetFileSize(0xA002, &size), CKR_OK);
  EXPECT_EQ(size, plan.publicSize);
  ASSERT_EQ(token_.GetFileSize(0xA003, &size), CKR_OK);
  EXPECT_EQ(size, plan.privateSize);
  ASSERT_EQ(token_.GetFileSize(0xA001, &size), CKR_OK);
  EXPECT_EQ(size, 474u);
  Bytes file(474);
  ASSERT_EQ(token_.ReadBinary(0xA001, file.data(), 0, file.size()), CKR_OK);
  Bytes expected(original.bytes, original.bytes + QmfsHeader::kSize);
  const uint8_t version = card_.Atr()[7];
  expected[102] = expected[104] = version >> 4;
  expected[103] = expected[105] = version & 0x0F;
  expected.resize(474, 0x00);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(Bytes(header.bytes + 102, header.bytes + 106), Bytes(expected.begin() + 102, expected.begin() + 106));

  // The installed transport key is the settings' own: the SO sets a user PIN with it,
  // and both key positions take a key pair.
  const std::string fresh = "135790";
  ASSERT_EQ(token_.InitPin(nullptr, Pin(fresh), fresh.size()), CKR_OK);
  EXPECT_EQ(LogIn(CKU_USER, fresh), CKR_OK);
  unsigned long len = 0;
  EXPECT_EQ(token_.GenerateRsaKeyPair(1, 0, 1024, nullptr, 0, nullptr, &len), CKR_OK);
  EXPECT_EQ(token_.GenerateSm2KeyPair(0, 0, 0, nullptr, &len), CKR_OK);
}

TEST_P(Token5815Format, RefusedParametersLeaveTheCardUntouched) {
  PersonalizeOld();
  struct Case {
    const char* what;
    FormatBlock block;
    CK_RV expected;
  };
  auto with = [](auto change) {
    FormatBlock b;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"layout 1", with([](FormatBlock& b) { b.storeType = 0x10001; }), CKR_FUNCTION_NOT_SUPPORTED},
      {"layout 3", with([](FormatBlock& b) { b.storeType = 0x30001; }), CKR_FUNCTION_NOT_SUPPORTED},
      {"unknown layout", with([](FormatBlock& b) { b.storeType = 0x50001; }), CKR_ARGUMENTS_BAD},
      {"other store type", with([](FormatBlock& b) { b.storeType = 0x20002; }), CKR_GENERAL_ERROR},
      {"ten containers", with([](FormatBlock& b) { b.containers = 10; }), CKR_ARGUMENTS_BAD},
      {"no SO tries", with([](FormatBlock& b) { b.soTries = 0; }), CKR_ARGUMENTS_BAD},
      {"16 user tries", with([](FormatBlock& b) { b.userTries = 16; }), CKR_ARGUMENTS_BAD},
      {"no SO PIN", with([](FormatBlock& b) { b.noSoPin = true; }), CKR_ARGUMENTS_BAD},
      {"empty user PIN", with([](FormatBlock& b) { b.userPin.clear(); }), CKR_PIN_LEN_RANGE},
      {"overlong SO PIN", with([](FormatBlock& b) { b.soPin.assign(300, '7'); }), CKR_PIN_LEN_RANGE},
      {"empty public area", with([](FormatBlock& b) { b.publicSize = 0; }), CKR_ARGUMENTS_BAD},
      {"private area past 16 bits", with([](FormatBlock& b) { b.privateSize = 0x10000; }), CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    FormatTokenParams params = c.block.Make();
    QmfsHeader header = SampleHeader();
    EXPECT_EQ(token_.FormatToken(&params, &header, 0), c.expected) << c.what;
    EXPECT_TRUE(line_.TakeSent().empty()) << c.what;
  }
  const FormatBlock plan;
  FormatTokenParams params = plan.Make();
  QmfsHeader header = SampleHeader();
  EXPECT_EQ(token_.FormatToken(nullptr, &header, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.FormatToken(&params, nullptr, 0), CKR_ARGUMENTS_BAD);
  // Without the answer to reset the run could not be completed: nothing is erased.
  line_.FailAnswerToReset();
  EXPECT_EQ(token_.FormatToken(&params, &header, 0), CKR_DEVICE_ERROR);
  EXPECT_TRUE(WithHeader(line_.TakeSent(), {0x84}).empty());
  // A key missing from the settings, or of the wrong width, is an error before anything is sent.
  keys_.Spoil("fs_creation_key", true);
  EXPECT_EQ(token_.FormatToken(&params, &header, 0), CKR_GENERAL_ERROR);
  keys_.Spoil("erase_mac_key", false);
  EXPECT_EQ(token_.FormatToken(&params, &header, 0), CKR_GENERAL_ERROR);
  EXPECT_TRUE(line_.TakeSent().empty());

  ASSERT_EQ(SelectApplication(), CKR_OK);
  EXPECT_EQ(LogIn(CKU_USER, kOldUserPin), CKR_OK) << "the card is as it was";
}

TEST_P(Token5815Format, AFailedRunIsRepairedByFormattingAgain) {
  PersonalizeOld();
  ASSERT_EQ(SelectApplication(), CKR_OK);
  ASSERT_EQ(LogIn(CKU_USER, kOldUserPin), CKR_OK);
  card_.ForceStatus(0xF0, 0x6A84);
  const FormatBlock plan;
  FormatTokenParams params = plan.Make();
  QmfsHeader header = SampleHeader();
  EXPECT_EQ(token_.FormatToken(&params, &header, 0), CKR_DEVICE_ERROR);
  unsigned char cache[16];
  token_.GetCachedPin(cache);
  EXPECT_EQ(Bytes(cache, cache + 16), Bytes(16, 0)) << "the old PIN is forgotten with its file system";
  ASSERT_EQ(token_.FormatToken(&params, &header, 0), CKR_OK);
  ASSERT_EQ(SelectApplication(), CKR_OK);
  EXPECT_EQ(LogIn(CKU_USER, plan.userPin), CKR_OK);
  EXPECT_EQ(LogIn(CKU_SO, kOldSoPin), CKR_PIN_INCORRECT);
}

TEST_P(Token5815Format, ErasingRemovesTheFileSystem) {
  PersonalizeOld();
  // The erase command is protected by its MAC; what the caller hands in is not sent.
  const Bytes authA = {1, 2, 3}, authB(16, 0xEE);
  ASSERT_EQ(token_.EraseFileSystem(authA.data(), authA.size()), CKR_OK);
  EXPECT_EQ(token_.ProbeApplication(13), CToken5815Auto::kAppNone);
  std::vector<Bytes> first = WithHeader(line_.TakeSent(), {0x84, 0xEE});
  // A card without a file system refuses the erase.
  EXPECT_EQ(token_.EraseFileSystem(authB.data(), authB.size()), CKR_GENERAL_ERROR);
  std::vector<Bytes> second = WithHeader(line_.TakeSent(), {0x84, 0xEE});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(MacedData(first[0]), (Bytes{0x3F, 0x00}));
  EXPECT_EQ(MacedData(second[0]), MacedData(first[0]));
  EXPECT_EQ(first[0].size(), second[0].size());

  // Erasing for a new owner gives the card the blank customer code.
  PersonalizeOld();
  ASSERT_EQ(token_.EraseMasterFile(true), CKR_OK);
  const auto code = card_.CustomerCode();
  EXPECT_EQ(Bytes(code.begin(), code.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // On a blank card the master-file erase counts as done: formatting starts with it.
  EXPECT_EQ(token_.EraseMasterFile(false), CKR_OK);

  // The vendor erase verifies the SO PIN on the card before anything is erased.
  PersonalizeOld();
  EXPECT_EQ(token_.EraseToken(Pin("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_NE(token_.ProbeApplication(13), CToken5815Auto::kAppNone);
  EXPECT_EQ(token_.EraseToken(Pin(kOldSoPin), kOldSoPin.size()), CKR_OK);
  EXPECT_EQ(token_.ProbeApplication(13), CToken5815Auto::kAppNone);
}

INSTANTIATE_TEST_SUITE_P(Transports, Token5815Format, BothTransports(), TransportName);

}  // namespace
}  // namespace talmor::test
