// Changing a PIN through the slot, the PIN length limits the slot reads from the token,
// and the encrypted PIN block: which PINs the card takes afterwards is asked of the card
// without the module.
#include "SlotFixture.h"

namespace slottest {
namespace {

constexpr CK_FLAGS kUserPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
const std::string kNewUserPin = "135790";
const std::string kNewSoPin = "87654321";

// Whether the card takes the PIN for the reference (a right PIN costs no try).
bool CardTakes(tokensim::Card5815& card, uint8_t ref, const std::string& pin) {
  CardApduClient client(card);
  client.SelectApplication();
  return client.Verify(ref, pin) == 0x9000;
}

std::string Remembered(CSlotManager& manager) {
  unsigned char pin[31] = {};
  CK_ULONG length = 0;
  manager.GetCachedPin(kSlot, pin, &length);
  return std::string(reinterpret_cast<char*>(pin), length);
}

std::string Block(CSlot* slot) {
  unsigned char pin[CSlot::kPinBlockSize];
  CK_ULONG length = 99;
  EXPECT_EQ(slot->LoadEncryptedPin(pin, &length), CKR_OK);
  return std::string(reinterpret_cast<char*>(pin), length);
}

struct ChangeCase {
  const char* name;
  CK_USER_TYPE userType;
  std::string oldPin;
  std::string newPin;
  CK_RV expected;
  CK_ULONG state;
  std::string userPinAfter;
  std::string soPinAfter;
  bool sent;
};

const ChangeCase kChangeCases[] = {
    {"User", CKU_USER, kUserPin, kNewUserPin, CKR_OK, CSlot::kUserLoggedIn, kNewUserPin, kSoPin, true},
    {"ContextSpecificIsTheUser", CKU_CONTEXT_SPECIFIC, kUserPin, kNewUserPin, CKR_OK, CSlot::kNobodyLoggedIn,
     kNewUserPin, kSoPin, true},
    {"SecurityOfficer", CKU_SO, kSoPin, kNewSoPin, CKR_OK, CSlot::kSoLoggedIn, kUserPin, kNewSoPin, true},
    {"WrongOldPin", CKU_USER, "9999", kNewUserPin, CKR_PIN_INCORRECT, CSlot::kNobodyLoggedIn, kUserPin, kSoPin, true},
    {"NewPinTooShort", CKU_USER, kUserPin, "123", CKR_PIN_LEN_RANGE, CSlot::kNobodyLoggedIn, kUserPin, kSoPin, false},
    {"OldPinTooLong", CKU_USER, std::string(17, '1'), kNewUserPin, CKR_PIN_LEN_RANGE, CSlot::kNobodyLoggedIn, kUserPin,
     kSoPin, false},
    {"UnknownUserType", 7, kUserPin, kNewUserPin, CKR_ARGUMENTS_BAD, CSlot::kNobodyLoggedIn, kUserPin, kSoPin, false},
};

class PinChange : public SlotFixture, public ::testing::WithParamInterface<ChangeCase> {};

// The right PIN changes on the card, the slot logs in with the new one and the remembered
// login (which held the old PIN) goes; a refused change leaves all of it as it was.
TEST_P(PinChange, ChangesThePinOnTheCardAndLogsInWithTheNewOne) {
  const ChangeCase& c = GetParam();
  tokensim::Card5815& card = AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_TRUE(slot->IsTokenRecognized());
  manager_->SetCachedPin(kSlot, Pin(kUserPin), kUserPin.size());
  ASSERT_EQ(slot->StoreEncryptedPin(Pin(kUserPin), kUserPin.size()), CKR_OK);
  Driver(slot)->TakeSent();
  {
    Held operation(slot);
    EXPECT_EQ(slot->ChangePin(c.userType, Pin(c.oldPin), c.oldPin.size(), Pin(c.newPin), c.newPin.size()),
              c.expected);
    EXPECT_EQ(slot->GetLoginState(), c.state);
  }
  EXPECT_EQ(CountIns(Driver(slot)->TakeSent(), 0x24) != 0, c.sent);
  const bool changed = c.expected == CKR_OK;
  EXPECT_EQ(Remembered(*manager_), changed ? "" : kUserPin);
  EXPECT_EQ(Block(slot), changed ? "" : kUserPin);
  EXPECT_TRUE(CardTakes(card, kUserPinRef, c.userPinAfter));
  EXPECT_TRUE(CardTakes(card, kSoPinRef, c.soPinAfter));
}

INSTANTIATE_TEST_SUITE_P(Table, PinChange, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A changed PIN clears its own warnings in the token information and marks the token
// initialised; the other PIN's warnings stay, for they are still true.
TEST_F(PinChange, ClearsOnlyTheChangedPinsWarnings) {
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  Held operation(slot);
  ASSERT_EQ(slot->Login(CKU_USER, Pin("9999"), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(slot->Login(CKU_SO, Pin("11111111"), 8), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
  ASSERT_EQ(info.flags & (kUserPinFlags | kSoPinFlags), CK_FLAGS(CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW));

  ASSERT_EQ(slot->ChangePin(CKU_SO, Pin(kSoPin), kSoPin.size(), Pin(kNewSoPin), kNewSoPin.size()), CKR_OK);
  ASSERT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags & (kUserPinFlags | kSoPinFlags), CKF_USER_PIN_COUNT_LOW);
  EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);

  ASSERT_EQ(slot->ChangePin(CKU_USER, Pin(kUserPin), kUserPin.size(), Pin(kNewUserPin), kNewUserPin.size()), CKR_OK);
  ASSERT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags & (kUserPinFlags | kSoPinFlags), 0u);
  EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED),
            CK_FLAGS(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED));
}

// An answer the PIN table does not know (here a bit flipped on its way back) is no wrong
// PIN: the slot reports a device error, drops the remembered login that may hold the old
// PIN, and its token information shows the PIN state the card's counters give.
TEST_F(PinChange, AnAnswerThatHidesWhatTheCardDidIsADeviceError) {
  tokensim::Card5815& card = AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  manager_->SetCachedPin(kSlot, Pin(kUserPin), kUserPin.size());
  ASSERT_EQ(slot->StoreEncryptedPin(Pin(kUserPin), kUserPin.size()), CKR_OK);
  Held operation(slot);
  ASSERT_EQ(slot->Login(CKU_USER, Pin("9999"), 4), CKR_PIN_INCORRECT);
  tokensim::Fault flip;
  flip.kind = tokensim::Fault::Kind::kFlipStatus;
  flip.sw = 0x0100;

  // The right PIN, verified by the card (its counter full again), answered 9100.
  flip.ins = 0x20;
  card.AddFault(flip);
  EXPECT_EQ(slot->Login(CKU_USER, Pin(kUserPin), kUserPin.size()), CKR_DEVICE_ERROR);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags & kUserPinFlags, 0u);
  EXPECT_EQ(Remembered(*manager_), kUserPin) << "a verification changes no PIN";

  // A change the card carried out, answered 9100.
  flip.ins = 0x24;
  card.AddFault(flip);
  EXPECT_EQ(slot->ChangePin(CKU_USER, Pin(kUserPin), kUserPin.size(), Pin(kNewUserPin), kNewUserPin.size()),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(Remembered(*manager_), "");
  EXPECT_EQ(Block(slot), "");
  EXPECT_TRUE(CardTakes(card, kUserPinRef, kNewUserPin));
}

TEST_F(PinChange, NeedsATokenWithTheModulesStore) {
  CSlot* empty = StandaloneSlot(4);
  ASSERT_EQ(empty->Connect("", 0), CKR_OK);
  EXPECT_EQ(empty->ChangePin(CKU_USER, Pin(kUserPin), 4, Pin(kNewUserPin), 6), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_FALSE(empty->IsPinLengthValid(CKU_USER, 4));
  EXPECT_EQ(empty->ReservedQuery(), CKR_TOKEN_NOT_PRESENT);
}

struct LengthCase {
  const char* name;
  uint32_t minimum;  // as the token information has them
  uint32_t maximum;
  CK_ULONG shortest;  // the lengths admitted
  CK_ULONG longest;
};

const LengthCase kLengthCases[] = {
    {"TheTokensLimits", 4, 16, 4, 16},
    {"NoLimitsMeanFourToEight", 0, 0, 4, 8},
    {"NoMaximumMeansEight", 6, 0, 6, 8},
    {"NoMinimumMeansFour", 0, 12, 4, 12},
};

class PinLength : public SlotFixture, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(PinLength, AdmitsTheLimitsInclusive) {
  const LengthCase& c = GetParam();
  CardSetup setup;
  setup.minPinLength = c.minimum;
  setup.maxPinLength = c.maximum;
  AddCard(kReader, setup);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot->GetStore(), nullptr);
  for (CK_USER_TYPE userType : {CKU_USER, CKU_SO}) {
    EXPECT_FALSE(slot->IsPinLengthValid(userType, c.shortest - 1));
    EXPECT_TRUE(slot->IsPinLengthValid(userType, c.shortest));
    EXPECT_TRUE(slot->IsPinLengthValid(userType, c.longest));
    EXPECT_FALSE(slot->IsPinLengthValid(userType, c.longest + 1));
  }
  EXPECT_EQ(slot->ReservedQuery(), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, PinLength, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The encrypted PIN block ----------------------------------------------------------------------

TEST_F(PinChange, EncryptedPinBlockGivesBackWhatFitsAndRefusesTheRest) {
  CSlot* slot = StandaloneSlot(4);
  EXPECT_EQ(Block(slot), "");
  const std::string sixteen = "0123456789abcdef";
  ASSERT_EQ(slot->StoreEncryptedPin(Pin(sixteen), sixteen.size()), CKR_OK);
  EXPECT_EQ(Block(slot), sixteen);
  ASSERT_EQ(slot->StoreEncryptedPin(Pin(kUserPin), kUserPin.size()), CKR_OK);
  EXPECT_EQ(Block(slot), kUserPin);  // replaced, not merged

  const std::string withZero("12\0" "4", 4);
  EXPECT_EQ(slot->StoreEncryptedPin(Pin(sixteen + "0"), 17), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(slot->StoreEncryptedPin(Pin(sixteen), 0), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(slot->StoreEncryptedPin(Pin(withZero), withZero.size()), CKR_PIN_INVALID);
  EXPECT_EQ(slot->StoreEncryptedPin(nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(Block(slot), kUserPin);  // a refused PIN changes nothing
  unsigned char out[CSlot::kPinBlockSize];
  EXPECT_EQ(slot->LoadEncryptedPin(out, nullptr), CKR_ARGUMENTS_BAD);

  // Each slot keeps its own.
  CSlot* other = StandaloneSlot(5);
  EXPECT_EQ(Block(other), "");
}

// What a case can do to the slot and its world.
struct Scene {
  CSlot* slot;
  CSlotManager* manager;
  std::atomic<time_t>* now;
  std::function<void()> remove;  // the token taken out
};

struct BlockEndCase {
  const char* name;
  bool kept;
  void (*act)(Scene&);
};

class EncryptedPinBlock : public SlotFixture, public ::testing::WithParamInterface<BlockEndCase> {};

SlotEventRecord Notice(uint32_t code) { return SlotEventRecord{1, code, 0, 0, "", ""}; }

// The block is a remembered login: it goes with the shared one, with the token, and
// when another process changed or locked the PIN.
TEST_P(EncryptedPinBlock, GoesWhenTheRememberedLoginGoes) {
  const BlockEndCase& c = GetParam();
  CardSetup setup;
  setup.loginTimeoutMs = 1000;
  AddCard(kReader, setup);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_EQ(LoginUser(slot), CKR_OK);
  manager_->SetCachedPin(kSlot, Pin(kUserPin), kUserPin.size());
  ASSERT_EQ(slot->StoreEncryptedPin(Pin(kUserPin), kUserPin.size()), CKR_OK);
  Scene scene{slot, manager_.get(), &now_, [this] { Remove(kSlot, kReader); }};
  c.act(scene);
  EXPECT_EQ(Block(slot), c.kept ? kUserPin : "");
}

const BlockEndCase kBlockEndCases[] = {
    {"RememberedPinCleared", false, [](Scene& s) { s.manager->ClearCachedPin(kSlot); }},
    {"ClearedThroughTheSlot", false,
     [](Scene& s) {
       s.slot->ClearEncryptedPin();
       EXPECT_EQ(Remembered(*s.manager), "");
     }},
    {"IdleLogout", false,
     [](Scene& s) {
       *s.now += 5;
       Held operation(s.slot);
       EXPECT_TRUE(s.slot->IsLoggedOut());
     }},
    {"RememberedPinRefused", false,
     [](Scene& s) {
       s.manager->SetCachedPin(kSlot, Pin("9999"), 4);
       Held operation(s.slot);
       EXPECT_EQ(s.slot->VerifyCachedPin(), CKR_PIN_INCORRECT);
     }},
    {"TokenRemoved", false, [](Scene& s) { s.remove(); }},
    {"PinChangedElsewhere", false, [](Scene& s) { s.slot->HandleEvent(Notice(kSlotEventPinChanged)); }},
    {"PinLockedElsewhere", false, [](Scene& s) { s.slot->HandleEvent(Notice(kSlotEventPinLocked)); }},
    {"LoginFailedElsewhere", true,
     [](Scene& s) {
       s.slot->HandleEvent(Notice(kSlotEventLoginFailed));
       EXPECT_TRUE(s.slot->IsLoggedOut());
     }},
    {"LogoutAloneKeepsIt", true,
     [](Scene& s) {
       Held operation(s.slot);
       s.slot->Logout();
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, EncryptedPinBlock, ::testing::ValuesIn(kBlockEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slottest
