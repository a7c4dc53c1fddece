// A slot attaching simulated cards: which token it recognises, in what state every kind of
// card leaves it, the order in which it looks for applications, and how it lets go.
#include <future>
#include <thread>

#include "SlotFixture.h"
#include "support/ChildProcess.h"

namespace slottest {
namespace {

struct ConnectCase {
  const char* name;
  CardSetup card;
  bool plugged;               // a card sits at the path
  const char* path;           // "" : nothing attached
  unsigned long deviceCode;
  bool pkcs15Answers;         // the card also answers the PKCS#15 selection
  CK_RV expected;
  bool present, driver, store, recognized, storeReady;
  int opens;                  // device opens tried
};

CardSetup Foreign() {
  CardSetup setup;
  setup.foreignCustomerCode = true;
  return setup;
}
CardSetup Blank() {
  CardSetup setup;
  setup.formatted = false;
  return setup;
}

const ConnectCase kConnectCases[] = {
    {"Recognised", {}, true, "reader", kReaderCode, false, CKR_OK, true, true, true, true, true, 1},
    {"WrongCustomerCode", Foreign(), true, "reader", kReaderCode, false, CKR_OK, true, true, true, false, true, 1},
    {"UnformattedCard", Blank(), true, "reader", kReaderCode, false, CKR_TOKEN_NOT_RECOGNIZED, true, true, false, false, false, 1},
    {"Pkcs15Application", {}, true, "reader", kReaderCode, true, CKR_TOKEN_NOT_RECOGNIZED, true, true, false, false, false, 1},
    {"UnknownDeviceCode", {}, true, "reader", kDeviceZrb, false, CKR_HOST_MEMORY, true, false, false, false, false, 0},
    {"NoDriverMade", {}, true, "reader", kDeviceBankToken, false, CKR_HOST_MEMORY, true, false, false, false, false, 0},
    {"ReaderWithoutCardRetried", {}, false, "reader", kReaderCode, false, CKR_DEVICE_ERROR, true, false, false, false, false, 6},
    {"UsbWithoutCardOnce", {}, false, "reader", kDevice5815UsbMass, false, CKR_DEVICE_ERROR, true, false, false, false, false, 1},
    {"NothingAttached", {}, false, "", kReaderCode, false, CKR_OK, false, false, false, false, false, 0},
};

class ConnectStates : public SlotFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectStates, LeaveTheSlotAsTheCardAllows) {
  const ConnectCase& c = GetParam();
  if (c.plugged) {
    tokensim::Card5815& card = AddCard(c.path, c.card);
    if (c.pkcs15Answers) card.ForceStatus(0xA4, 0x9000);
  } else if (*c.path != '\0') {
    AddCard(c.path).Remove();
  }
  CSlot* slot = StandaloneSlot(5);
  EXPECT_EQ(slot->Connect(c.path, c.deviceCode), c.expected);
  EXPECT_EQ(slot->IsTokenPresent(), c.present);
  EXPECT_EQ(slot->GetToken() != nullptr, c.driver);
  EXPECT_EQ(slot->GetStore() != nullptr, c.store);
  EXPECT_EQ(slot->IsTokenRecognized(), c.recognized);
  EXPECT_EQ(slot->IsStoreReady(), c.storeReady);
  EXPECT_EQ(opens_.load(), c.opens);
  CK_SLOT_INFO info{};
  ASSERT_EQ(slot->GetSlotInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (c.present ? CKF_TOKEN_PRESENT : 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 9), "QM SLOT 5");
  EXPECT_EQ(info.slotDescription[63], ' ');
  // Whatever state the connect left, the slot can be taken for an operation and given back.
  ASSERT_EQ(slot->Lock(), CKR_OK);
  slot->Unlock();
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectStates, ::testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PKCS#15 first, the module's own application second: a card that holds both is the other
// application's, and the module leaves its files alone.
TEST_F(ConnectStates, LooksForTheOtherApplicationBeforeItsOwn) {
  AddCard("reader");
  CSlot* slot = StandaloneSlot(5);
  ASSERT_EQ(slot->Connect("reader", kReaderCode), CKR_OK);
  std::vector<Bytes> selections;
  for (const Bytes& apdu : Driver(slot)->TakeSent()) {
    if (apdu.size() > 5 && apdu[1] == 0xA4 && apdu[2] == 0x04) selections.emplace_back(apdu.begin() + 5, apdu.end());
  }
  ASSERT_GE(selections.size(), 2u);
  const Bytes pkcs15 = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35, 0, 0, 0, 0};
  Bytes own(16, 0);
  std::memcpy(own.data(), "QUILLMARK-QMPK", 14);
  EXPECT_EQ(selections[0], pkcs15);
  EXPECT_EQ(selections[1], own);
}

class SlotLifecycle : public SlotFixture {};

// A removal drops the driver while the slot is still held, so that no operation of any
// thread or process finds a driver that is going away; the blocks are cleared for all.
TEST_F(SlotLifecycle, RemovalDropsTheDriverUnderTheSlotLock) {
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->IsTokenRecognized());
  ASSERT_EQ(LoginUser(slot), CKR_OK);

  std::promise<bool> heldWhileDeleted;
  const std::string slotMutex = env_.Base() + "_slot_1_mtx";
  Driver(slot)->onDestroy = [&] {
    // Another thread must find the slot taken at this moment.
    std::thread probe([&] {
      CProcessMutex other;
      const bool busy = other.Open(slotMutex) == kIpcOk && other.TryLock() != kIpcOk;
      if (!busy) other.Unlock();
      heldWhileDeleted.set_value(busy);
    });
    probe.join();
  };
  Remove(kSlot, kReader);
  EXPECT_TRUE(heldWhileDeleted.get_future().get());
  EXPECT_FALSE(slot->IsTokenPresent());
  EXPECT_EQ(slot->GetToken(), nullptr);
  EXPECT_EQ(slot->GetStore(), nullptr);
  EXPECT_TRUE(slot->IsLoggedOut());
  EXPECT_TRUE(slot->GetObjectMap().empty());
  EXPECT_EQ(slot->Refresh(), CKR_TOKEN_NOT_PRESENT);

  // The same position takes the token again as new.
  ASSERT_EQ(Arrive(kSlot, kReader), slot);
  EXPECT_TRUE(slot->IsTokenRecognized());
  EXPECT_EQ(slot->Refresh(), CKR_OK);
}

// Another process announces that it formats the token: the store lets go of its blocks
// only once the operation this process runs on the slot has ended.
TEST_F(SlotLifecycle, FormatAnnouncementWaitsForTheRunningOperation) {
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_EQ(LoginUser(slot), CKR_OK);

  std::future<CK_RV> handled;
  {
    Held operation(slot);
    ASSERT_EQ(operation.Result(), CKR_OK);
    std::promise<void> started;
    handled = std::async(std::launch::async, [&] {
      started.set_value();
      return slot->HandleEvent(SlotEventRecord{1, kSlotEventFormatBegin, 0, 0, "", ""});
    });
    started.get_future().wait();
    // The running operation still has its store and its login.
    CK_TOKEN_INFO info{};
    EXPECT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(slot->Refresh(), CKR_OK);
    EXPECT_TRUE(slot->IsUserLoggedIn());
    EXPECT_TRUE(slot->IsStoreReady());
  }
  EXPECT_EQ(handled.get(), CKR_OK);
  EXPECT_TRUE(slot->IsLoggedOut());
  EXPECT_FALSE(slot->IsStoreReady());

  // The end of the format makes the slot usable again.
  EXPECT_EQ(slot->HandleEvent(SlotEventRecord{1, kSlotEventFormatDone, 0, 0, "", ""}), CKR_OK);
  EXPECT_TRUE(slot->IsStoreReady());
  CK_TOKEN_INFO info{};
  EXPECT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
}

// A token that comes back into its slot brings its private block into the shared segment,
// ready for the first login of any process; a blank card has no private area and comes
// all the same.
TEST_F(SlotLifecycle, AnArrivalIntoItsSlotAttachesThePrivateBlock) {
  const auto privateBlockSize = [&]() -> long {
    CShareMemory probe;
    if (probe.Open(env_.Base() + "_1_2") != kIpcOk) return -1;
    const long size = static_cast<long>(probe.GetSize());
    probe.Close();
    return size;
  };
  EXPECT_EQ(privateBlockSize(), -1);
  CardSetup setup;
  setup.privateSize = 0x0C00;
  AddCard(kReader, setup);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->IsTokenRecognized());
  EXPECT_TRUE(slot->IsLoggedOut());
  EXPECT_EQ(privateBlockSize(), 0x0C00);
  // The first login fills it from the card.
  ASSERT_EQ(LoginUser(slot), CKR_OK);
  EXPECT_EQ(privateBlockSize(), 0x0C00);

  Remove(kSlot, kReader);
  EXPECT_EQ(privateBlockSize(), -1);
  CardSetup blank;
  blank.formatted = false;
  AddCard(kReader, blank);
  ASSERT_EQ(Arrive(kSlot, kReader), slot);
  EXPECT_TRUE(slot->IsTokenPresent());
  EXPECT_EQ(privateBlockSize(), -1);
}

// Events of other processes that end a login, and those that do nothing.
TEST_F(SlotLifecycle, OtherProcessesEventsEndTheLogin) {
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  for (uint32_t code : {kSlotEventPinChanged, kSlotEventPinLocked, kSlotEventLoginFailed}) {
    ASSERT_EQ(LoginUser(slot), CKR_OK);
    EXPECT_EQ(slot->HandleEvent(SlotEventRecord{1, code, 0, 0, "", ""}), CKR_OK) << code;
    EXPECT_TRUE(slot->IsLoggedOut()) << code;
  }
  ASSERT_EQ(LoginUser(slot), CKR_OK);
  for (uint32_t code : {275u, 3u, 263u}) {
    EXPECT_EQ(slot->HandleEvent(SlotEventRecord{1, code, 0, 0, "", ""}), CKR_OK);
    EXPECT_TRUE(slot->IsUserLoggedIn()) << code;
    EXPECT_TRUE(slot->IsStoreReady()) << code;
  }
}

}  // namespace
}  // namespace slottest
