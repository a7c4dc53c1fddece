// Logging in on a slot: what reaches the card, what the card's PIN counters say afterwards
// (asked without the module), the idle logout on an injected clock and the remembered login.
#include "SlotFixture.h"

namespace slottest {
namespace {

// Table-driven tests that put a simulated card into a reader, let the slot connect to it and then
// look at a login from several sides: the slot's own state, the frames its driver sent and the
// tries the card has left. Sent frames are emptied after the connect, so what is counted later
// belongs to the step under test. The idle tests move the fixture's clock by hand instead of
// waiting, and the remembered PIN is read back through the manager to see whether it outlived the
// login.
constexpr CK_FLAGS kUserPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

struct LoginCase {
  const char* name;
  uint8_t userTries;
  int wrongBefore;  // wrong user PINs the card saw before (from elsewhere)
  CK_USER_TYPE userType;
  std::string pin;
  CK_RV expected;
  CK_ULONG state;
  int userTriesAfter;
  int soTriesAfter;
  CK_FLAGS pinFlags;  // the PIN state flags the token information shows afterwards
  bool verifySent;
};

// Tries count down with each refusal: 6 become 5 and raise the low flag, 2 become 1 and add the
// final-try flag, and at 0 the locked flag stands alone. A PIN of 3 or 17 characters, or an
// unknown user type, is answered without a VERIFY, so the counter keeps its 6.
const LoginCase kLoginCases[] = {
    {"UserRightPin", 6, 0, CKU_USER, kUserPin, CKR_OK, CSlot::kUserLoggedIn, 6, 10, 0, true},
    {"UserWrongPinTriesLeft", 6, 0, CKU_USER, "9999", CKR_PIN_INCORRECT, CSlot::kNobodyLoggedIn, 5, 10,
     CKF_USER_PIN_COUNT_LOW, true},
    {"UserWrongPinLastTry", 2, 0, CKU_USER, "9999", CKR_PIN_INCORRECT, CSlot::kNobodyLoggedIn, 1, 10,
     CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, true},
    {"UserBlocked", 1, 1, CKU_USER, kUserPin, CKR_PIN_LOCKED, CSlot::kNobodyLoggedIn, 0, 10, CKF_USER_PIN_LOCKED,
     true},
    {"PinShorterThanTheMinimum", 6, 0, CKU_USER, "123", CKR_PIN_LEN_RANGE, CSlot::kNobodyLoggedIn, 6, 10, 0, false},
    {"PinLongerThanTheMaximum", 6, 0, CKU_USER, "12345678901234567", CKR_PIN_LEN_RANGE, CSlot::kNobodyLoggedIn, 6,
     10, 0, false},
    {"SoRightPin", 6, 0, CKU_SO, kSoPin, CKR_OK, CSlot::kSoLoggedIn, 6, 10, 0, true},
    {"SoWrongPin", 6, 0, CKU_SO, "87654321", CKR_PIN_INCORRECT, CSlot::kNobodyLoggedIn, 6, 9, CKF_SO_PIN_COUNT_LOW,
     true},
    {"ContextSpecificKeepsTheState", 6, 0, CKU_CONTEXT_SPECIFIC, kUserPin, CKR_OK, CSlot::kNobodyLoggedIn, 6, 10, 0,
     true},
    {"UnknownUserType", 6, 0, 7, kUserPin, CKR_ARGUMENTS_BAD, CSlot::kNobodyLoggedIn, 6, 10, 0, false},
};

class LoginTable : public SlotFixture, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTable, VerifiesOnTheCardAndRecordsTheLogin) {
  const LoginCase& c = GetParam();
  CardSetup setup;
  setup.userTries = c.userTries;
  tokensim::Card5815& card = AddCard(kReader, setup);
  // These refusals happen before the slot connects, over a client of their own, so the slot can
  // learn of a blocked PIN only from the card. With userTries 1 and one wrong PIN the counter is
  // already at 0 when the right PIN comes.
  for (int i = 0; i < c.wrongBefore; ++i) {
    CardApduClient client(card);
    client.SelectApplication();
    client.Verify(kUserPinRef, "0000");
  }
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_TRUE(slot->IsTokenRecognized());
  Driver(slot)->TakeSent();
  {
    Held operation(slot);
    EXPECT_EQ(slot->Login(c.userType, Pin(c.pin), c.pin.size()), c.expected);
    EXPECT_EQ(slot->GetLoginState(), c.state);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
    // Token flags that have nothing to do with PINs are masked out; a case with pinFlags 0
    // therefore demands that none of the six PIN flags is set.
    EXPECT_EQ(info.flags & (kUserPinFlags | kSoPinFlags), c.pinFlags);
  }
  // 0x20 is the VERIFY instruction. A blocked PIN is still sent, while a length error must be
  // caught before the card is asked.
  EXPECT_EQ(CountIns(Driver(slot)->TakeSent(), 0x20) != 0, c.verifySent);
  EXPECT_EQ(TriesLeft(card, kUserPinRef), c.userTriesAfter);
  EXPECT_EQ(TriesLeft(card, kSoPinRef), c.soTriesAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, LoginTable, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The on-screen dialog verified the PIN already: nothing goes to the card.
TEST_F(LoginTable, LoginVerifiedElsewhereSendsNoPin) {
  tokensim::Card5815& card = AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  Driver(slot)->TakeSent();
  {
    Held operation(slot);
    EXPECT_EQ(slot->SetLoggedIn(CKU_USER), CKR_OK);
    EXPECT_TRUE(slot->IsUserLoggedIn());
  }
  EXPECT_EQ(CountIns(Driver(slot)->TakeSent(), 0x20), 0u);
  EXPECT_EQ(TriesLeft(card, kUserPinRef), 6);
}

struct IdleCase {
  const char* name;
  uint32_t timeoutMs;
  time_t idleSeconds;
  bool stillLoggedIn;
};

const IdleCase kIdleCases[] = {
    {"OneSecondWithinOneAndAHalf", 1500, 1, true},
    {"TwoSecondsPastOneAndAHalf", 1500, 2, false},
    {"NoWholeSecondUnder999", 999, 0, true},
    {"OneSecondPast999", 999, 1, false},
    {"NoTimeoutNeverLogsOut", 0, 100000, true},
};

class IdleLogout : public SlotFixture, public ::testing::WithParamInterface<IdleCase> {};

// The time-out counts whole seconds between operations; an operation that finds it
// passed runs logged out, and the remembered login goes with the login.
TEST_P(IdleLogout, CountsWholeSecondsBetweenOperations) {
  const IdleCase& c = GetParam();
  CardSetup setup;
  setup.loginTimeoutMs = c.timeoutMs;
  AddCard(kReader, setup);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_EQ(LoginUser(slot), CKR_OK);
  // Remembered explicitly, so the check below can tell a logout that clears the PIN from one that
  // leaves it behind.
  manager_->SetCachedPin(kSlot, Pin(kUserPin), kUserPin.size());

  now_ += c.idleSeconds;
  {
    Held operation(slot);
    EXPECT_EQ(slot->IsUserLoggedIn(), c.stillLoggedIn);
  }
  // A length of 0 is how the manager says that nothing is remembered.
  unsigned char remembered[31] = {};
  CK_ULONG length = 0;
  manager_->GetCachedPin(kSlot, remembered, &length);
  EXPECT_EQ(length, c.stillLoggedIn ? kUserPin.size() : 0u);

  // Each operation starts the idle period again.
  now_ += c.idleSeconds;
  // With 1500 ms and 1 second per step, two seconds have now passed since the login. The user is
  // still logged in only because the operation above restarted the count; measured from the login,
  // 2 seconds would be past the limit.
  Held next(slot);
  EXPECT_EQ(slot->IsUserLoggedIn(), c.stillLoggedIn);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleLogout, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RememberedCase {
  const char* name;
  std::string remembered;  // empty: nothing remembered
  CK_RV expected;          // CKR_OK or the failure the card gave
  bool sent;
  int triesAfter;
  bool keptAfter;
};

const RememberedCase kRememberedCases[] = {
    {"NothingRememberedIsNeverSent", "", CKR_USER_NOT_LOGGED_IN, false, 6, false},
    {"RightPinConfirmed", kUserPin, CKR_OK, true, 6, true},
    {"RefusedPinIsForgotten", "9999", CKR_PIN_INCORRECT, true, 5, false},
};

class RememberedLogin : public SlotFixture, public ::testing::WithParamInterface<RememberedCase> {};

TEST_P(RememberedLogin, IsOfferedOnlyWhenThereIsOne) {
  const RememberedCase& c = GetParam();
  tokensim::Card5815& card = AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  if (!c.remembered.empty()) manager_->SetCachedPin(kSlot, Pin(c.remembered), c.remembered.size());
  Driver(slot)->TakeSent();
  {
    Held operation(slot);
    EXPECT_EQ(slot->VerifyCachedPin(), c.expected);
    // Confirming the remembered PIN does not log the slot in: even after CKR_OK the state stays
    // logged out.
    EXPECT_TRUE(slot->IsLoggedOut());
  }
  EXPECT_EQ(CountIns(Driver(slot)->TakeSent(), 0x20) != 0, c.sent);
  EXPECT_EQ(TriesLeft(card, kUserPinRef), c.triesAfter);
  unsigned char remembered[31] = {};
  CK_ULONG length = 0;
  manager_->GetCachedPin(kSlot, remembered, &length);
  // A refused PIN has cost one try, 6 to 5; forgetting it keeps a second offer from costing
  // another.
  EXPECT_EQ(length != 0, c.keptAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, RememberedLogin, ::testing::ValuesIn(kRememberedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slottest
