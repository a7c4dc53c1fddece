// Token management through a slot: initialisation (judged by the card's own PIN check),
// the checks and the block that formatting hands down, and raw commands.
#include "SlotFixture.h"
#include "core/FormatTokenParams.h"
#include "objects/ObjectTestSupport.h"
#include "platform/ByteUtils.h"

namespace slottest {
namespace {

using objtest::Text;
using objtest::ValueOf;

// The initial user PIN of the test build's settings (31 32 ... 38 twice).
const std::string kInitialUserPin = "1234567812345678";

class SlotToken : public SlotFixture {
 protected:
  // The card has to be in the reader before the slot arrives, because tests use the token straight
  // after this call.
  CSlot* Plug(const CardSetup& setup = {}) {
    AddCard(kReader, setup);
    return Arrive(kSlot, kReader);
  }
  // Builds the label as PKCS #11 wants it: 32 bytes padded with spaces and no closing zero. "fresh
  // token" takes 11 bytes and leaves 21 spaces; a text over 32 bytes would run past the array.
  static void Label(unsigned char out[32], const char* text) {
    std::memset(out, ' ', 32);
    std::memcpy(out, text, std::strlen(text));
  }
};

TEST_F(SlotToken, InitialisationNeedsTheSoPinAndStartsTheTokenAfresh) {
  tokensim::Card5815& card = AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_TRUE(slot->IsTokenRecognized());
  AttributeTemplate data;
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Bytes(CKA_VALUE, "1", 1);
  CK_OBJECT_HANDLE handle = 0;
  unsigned char label[32];
  Label(label, "fresh token");
  {
    Held operation(slot);
    // The object, the login and the remembered PIN give initialisation something to clear; without
    // them the checks for emptiness below would pass on an untouched slot.
    ASSERT_EQ(slot->CreateObject(data.Data(), data.Count(), &handle, {}), CKR_OK);
    ASSERT_EQ(slot->Login(CKU_USER, Pin(kUserPin), kUserPin.size()), CKR_OK);
    manager_->SetCachedPin(kSlot, Pin(kUserPin), kUserPin.size());

    // A wrong SO PIN must fail before anything is cleared, so the object and the user login are
    // checked here, ahead of the successful call that removes both.
    EXPECT_EQ(slot->InitToken(Pin("87654321"), 8, label), CKR_PIN_INCORRECT);
    EXPECT_NE(slot->FindObject(handle), nullptr);
    EXPECT_TRUE(slot->IsUserLoggedIn());

    ASSERT_EQ(slot->InitToken(Pin(kSoPin), kSoPin.size(), label), CKR_OK);
    EXPECT_TRUE(slot->GetObjectMap().empty());
    EXPECT_TRUE(slot->IsLoggedOut());
    CK_TOKEN_INFO info{};
    ASSERT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::memcmp(info.label, label, 32), 0);
  }
  unsigned char remembered[31] = {};
  CK_ULONG length = 0;
  manager_->GetCachedPin(kSlot, remembered, &length);
  EXPECT_EQ(length, 0u);
  // The card itself now takes the initial user PIN of the settings, and the old one no more.
  CardApduClient client(card);
  client.SelectApplication();
  EXPECT_EQ(client.Verify(kUserPinRef, kInitialUserPin), 0x9000);
  EXPECT_NE(client.Verify(kUserPinRef, kUserPin), 0x9000);
}

TEST_F(SlotToken, InitialisationIsRefusedWhileSessionsAreOpenOrWithoutAToken) {
  CSlot* slot = Plug();
  unsigned char label[32];
  Label(label, "never");
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(sessions_.OpenSession(kSlot, CKF_SERIAL_SESSION, &session), CKR_OK);
  {
    Held operation(slot);
    EXPECT_EQ(slot->InitToken(Pin(kSoPin), kSoPin.size(), label), CKR_SESSION_EXISTS);
    FormatTokenParams params{};
    // Bytes 0 and 1 hold the version, high byte first. 0x0101 is an acceptable version, so the
    // refusal comes from the open session.
    params.bytes[0] = 0x01;
    params.bytes[1] = 0x01;
    EXPECT_EQ(slot->FormatToken(&params), CKR_SESSION_EXISTS);
  }
  ASSERT_EQ(sessions_.CloseSession(session), CKR_OK);

  // Both slots get the correct SO PIN and fail for different reasons: this one connects without a
  // token, the other has a card that Connect does not recognise.
  CSlot* empty = StandaloneSlot(4);
  ASSERT_EQ(empty->Connect("", kReaderCode), CKR_OK);
  AddCard("blank", [] {
    CardSetup blank;
    blank.formatted = false;
    return blank;
  }());
  CSlot* blank = StandaloneSlot(5);
  ASSERT_EQ(blank->Connect("blank", kReaderCode), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(empty->InitToken(Pin(kSoPin), kSoPin.size(), label), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(blank->InitToken(Pin(kSoPin), kSoPin.size(), label), CKR_TOKEN_NOT_RECOGNIZED);
}

struct FormatCase {
  const char* name;
  uint16_t version;
  uint64_t storeType;
  CK_RV expected;
  bool reachesDriver;
};

// CKR_FUNCTION_NOT_SUPPORTED is the test driver's own answer, so it marks the rows that pass the
// slot's checks. 0x123456789 needs more than 32 bits, so both halves of the field start out
// nonzero. 0x20001 and 0x30001 share version 0x0102, so the store type alone decides between them.
const FormatCase kFormatCases[] = {
    {"VersionBelowTheFirst", 0x00FF, 0, CKR_ARGUMENTS_BAD, false},
    {"FirstVersionStartsFromZero", 0x0100, 0x123456789ULL, CKR_FUNCTION_NOT_SUPPORTED, true},
    {"StoreTypeOfTheStore", 0x0102, 0x20001, CKR_FUNCTION_NOT_SUPPORTED, true},
    {"StoreOfAnotherKind", 0x0102, 0x30001, CKR_HOST_MEMORY, false},
};

class FormatBlocks : public SlotToken, public ::testing::WithParamInterface<FormatCase> {};

// The driver here keeps the block it is handed and answers that it cannot format.
TEST_P(FormatBlocks, ReachTheDriverAsTheVersionSays) {
  const FormatCase& c = GetParam();
  CSlot* slot = Plug();
  ASSERT_TRUE(slot->IsTokenRecognized());
  FormatTokenParams params{};
  // Fills the rest with nonzero bytes, so that a byte cleared on the way to the driver shows: byte
  // 54 becomes 0xA6, since 54 % 16 is 6.
  for (size_t i = 2; i < FormatTokenParams::kSize; ++i) params.bytes[i] = static_cast<unsigned char>(0xA0 + i % 16);
  params.bytes[0] = static_cast<unsigned char>(c.version >> 8);
  params.bytes[1] = static_cast<unsigned char>(c.version);
  std::memset(params.bytes + FormatTokenParams::kLabelPointer, 0, 24);  // no label or PIN texts
  PutLEUInt32(params.bytes + FormatTokenParams::kPublicAreaSize, 0x2000);
  PutLEUInt32(params.bytes + FormatTokenParams::kPrivateAreaSize, 0x1000);
  params.bytes[FormatTokenParams::kRsaKeyPositions] = 2;
  params.bytes[FormatTokenParams::kSm2KeyPositions] = 2;
  params.bytes[FormatTokenParams::kCustomerCodeMode] = 0;
  // The 64-bit value goes in as two little-endian halves: 0x123456789 is stored as 0x23456789 and,
  // four bytes on, 0x1.
  PutLEUInt32(params.bytes + FormatTokenParams::kStoreType, static_cast<uint32_t>(c.storeType));
  PutLEUInt32(params.bytes + FormatTokenParams::kStoreType + 4, static_cast<uint32_t>(c.storeType >> 32));
  // Kept for the comparison below: the slot may change what the driver sees, but the caller's own
  // block has to stay the same.
  const FormatTokenParams original = params;

  {
    Held operation(slot);
    EXPECT_EQ(slot->FormatToken(&params), c.expected);
  }
  EXPECT_EQ(std::memcmp(params.bytes, original.bytes, sizeof params.bytes), 0);
  SimToken5815* driver = Driver(slot);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->formatBlocks.size(), c.reachesDriver ? 1u : 0u);
  if (!c.reachesDriver) return;
  const FormatTokenParams& seen = driver->formatBlocks[0];
  if (c.version == 0x0100) {
    // Version 0x0100 is handed on as 0x0101 with bytes 54 to 62 and 71 to 78 zero, the end
    // pointers being exclusive.
    EXPECT_EQ(seen.Version(), 0x0101);
    EXPECT_TRUE(std::all_of(seen.bytes + 54, seen.bytes + 63, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(seen.bytes + 71, seen.bytes + 79, [](unsigned char b) { return b == 0; }));
  } else {
    EXPECT_EQ(seen.Version(), c.version);
    EXPECT_EQ(GetLEUInt32(seen.bytes + FormatTokenParams::kStoreType), c.storeType);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FormatBlocks, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotToken, RawCommandsGoToTheCardAsTheyAre) {
  CSlot* slot = Plug();
  // GET CHALLENGE for 8 bytes, written with its zero length byte.
  const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x00, 0x08};
  unsigned char answer[64] = {};
  // Holds the room in answer going in and the bytes received coming out, so it is set again before
  // the second call.
  unsigned long length = sizeof answer;
  {
    Held operation(slot);
    ASSERT_EQ(slot->SendRawApdu(challenge, sizeof challenge, answer, &length, 0, nullptr, 0), CKR_OK);
  }
  // The 8 challenge bytes alone are counted; the two status bytes of the card's answer are not
  // part of the length.
  EXPECT_EQ(length, 8u);
  CSlot* empty = StandaloneSlot(4);
  ASSERT_EQ(empty->Connect("", kReaderCode), CKR_OK);
  length = sizeof answer;
  EXPECT_EQ(empty->SendRawApdu(challenge, sizeof challenge, answer, &length, 0, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
}  // namespace slottest
