// A slot whose holder does not let go (a thread or a process stuck in an exchange with a
// reader that stopped answering): every other caller gets CKR_DEVICE_ERROR once the
// settings' bound has run out, and nothing the holder still uses is taken from under it.

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "SlotFixture.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDirectory.h"

namespace slottest {
namespace {

using talmor::test::ChildProcess;
using talmor::test::Signal;

constexpr unsigned kBoundMs = 300;

// Holds the slot on a thread of its own until it goes, as an operation stuck in its
// reader does; before it lets go, it finishes its operation (atEnd, on that thread).
class HeldOnAnotherThread {
 public:
  explicit HeldOnAnotherThread(CSlot* slot, std::function<void()> atEnd = {})
      : thread_([this, slot, atEnd] {
          Held held(slot);
          taken_.set_value(held.Result());
          release_.get_future().wait();
          if (atEnd) atEnd();
        }) {
    result_ = taken_.get_future().get();
  }
  ~HeldOnAnotherThread() {
    release_.set_value();
    thread_.join();
  }
  HeldOnAnotherThread(const HeldOnAnotherThread&) = delete;
  HeldOnAnotherThread& operator=(const HeldOnAnotherThread&) = delete;
  CK_RV Result() const { return result_; }

 private:
  std::promise<CK_RV> taken_;
  std::promise<void> release_;
  CK_RV result_ = CKR_GENERAL_ERROR;
  std::thread thread_;
};

// Holds the slot's named mutex from another process until it goes.
class HeldInAnotherProcess {
 public:
  explicit HeldInAnotherProcess(const std::string& mutexName)
      : child_([&] {
          CProcessMutex mutex;
          if (mutex.Open(mutexName) != kIpcOk || mutex.Lock() != kIpcOk) return 1;
          holding_.Raise();
          release_.WaitFor(60000);
          return 0;
        }) {
    holdingNow_ = holding_.WaitFor(talmor::test::kPatienceMs);
  }
  ~HeldInAnotherProcess() {
    release_.Raise();
    child_.Wait();
  }
  HeldInAnotherProcess(const HeldInAnotherProcess&) = delete;
  HeldInAnotherProcess& operator=(const HeldInAnotherProcess&) = delete;
  bool Holding() const { return holdingNow_; }

 private:
  Signal holding_, release_;
  ChildProcess child_;
  bool holdingNow_ = false;
};

class StuckHolder : public SlotFixture {
 protected:
  void SetUp() override {
    // The build's settings with a short bound, in place before the slots are made: a
    // slot reads its bound once.
    settings_ = env_.FifoRoot() + "/talmor.conf";
    std::ifstream build(SlotFixture::SettingsPath());
    std::ofstream(settings_) << build.rdbuf() << "\n[slots]\nlock_wait_ms = " << kBoundMs << "\n";
    SlotFixture::SetUp();
    AddCard(kReader);
    slot_ = Arrive(kSlot, kReader);
    ASSERT_NE(slot_, nullptr);
    ASSERT_TRUE(slot_->IsTokenRecognized());
  }

  std::string SettingsPath() const override { return settings_; }

  std::string settings_;
  CSlot* slot_ = nullptr;
};

TEST_F(StuckHolder, OtherCallersGetADeviceErrorAndTheSlotStaysAsItWas) {
  EXPECT_EQ(CSlot::LockWaitMs(), kBoundMs);
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "held by another process" : "held by another thread");
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
    {
      std::unique_ptr<HeldOnAnotherThread> thread;
      std::unique_ptr<HeldInAnotherProcess> process;
      if (otherProcess) {
        process = std::make_unique<HeldInAnotherProcess>(env_.Base() + "_slot_1_mtx");
        ASSERT_TRUE(process->Holding());
      } else {
        thread = std::make_unique<HeldOnAnotherThread>(slot_);
        ASSERT_EQ(thread->Result(), CKR_OK);
      }
      for (int call = 0; call < 2; ++call) EXPECT_EQ(slot_->Lock(), CKR_DEVICE_ERROR);
      EXPECT_TRUE(slot_->IsUserLoggedIn());
      EXPECT_NE(slot_->GetToken(), nullptr);
    }
    Held after(slot_);
    EXPECT_EQ(after.Result(), CKR_OK);
    EXPECT_TRUE(slot_->IsUserLoggedIn());
  }
}

// The card is pulled while a thread of this process is stuck with the slot: the token
// and its store stay for that thread, which still uses them when it wakes (no use after
// free), the login ends once the slot is free, and the card put back is taken up in
// place of the old token.
TEST_F(StuckHolder, ARemovalLeavesTheTokenToTheThreadStuckWithIt) {
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  CTokenBase* token = slot_->GetToken();
  CStoreBase* store = slot_->GetStore();
  CK_RV serialRead = CKR_GENERAL_ERROR, infoRead = CKR_GENERAL_ERROR;
  {
    HeldOnAnotherThread stuck(slot_, [&] {
      unsigned char serial[8];
      CK_TOKEN_INFO info{};
      serialRead = token->GetSerialNumber(serial);
      infoRead = store->GetTokenInfo(&info);
    });
    ASSERT_EQ(stuck.Result(), CKR_OK);
    Remove(kSlot, kReader);
    EXPECT_FALSE(slot_->IsTokenPresent());
    EXPECT_EQ(slot_->GetToken(), token);
    EXPECT_EQ(slot_->GetStore(), store);
  }
  EXPECT_EQ(serialRead, CKR_OK);
  EXPECT_EQ(infoRead, CKR_OK);
  {
    Held next(slot_);
    EXPECT_EQ(next.Result(), CKR_OK);
    EXPECT_TRUE(slot_->IsLoggedOut());
  }
  ASSERT_EQ(Arrive(kSlot, kReader), slot_);
  EXPECT_TRUE(slot_->IsTokenPresent());
  EXPECT_TRUE(slot_->IsTokenRecognized());
  EXPECT_EQ(slot_->Refresh(), CKR_OK);
}

// Closing the last session of a slot whose holder is stuck (alone, or every session at
// C_Finalize) does not wait for it: the sessions go, the login once the slot is free.
TEST_F(StuckHolder, ClosingSessionsDoesNotWaitAndTheLoginEndsOnceTheSlotIsFree) {
  for (const bool finalize : {false, true}) {
    SCOPED_TRACE(finalize ? "every session, as at C_Finalize" : "the last session");
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(sessions_.OpenSession(kSlot, CKF_SERIAL_SESSION, &session), CKR_OK);
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
    {
      HeldOnAnotherThread stuck(slot_);
      if (finalize) {
        sessions_.CloseEverySession();
      } else {
        EXPECT_EQ(sessions_.CloseSession(session), CKR_OK);
      }
      EXPECT_EQ(sessions_.GetSession(session), nullptr);
      EXPECT_TRUE(slot_->IsUserLoggedIn());  // the holder's operation keeps its login
    }
    Held next(slot_);
    EXPECT_TRUE(slot_->IsLoggedOut());
  }
}

TEST_F(StuckHolder, TheManagerIsLetGoOnlyOnceNoThreadHoldsASlot) {
  {
    HeldOnAnotherThread stuck(slot_);
    EXPECT_FALSE(manager_->LetGo(kBoundMs));
  }
  EXPECT_TRUE(manager_->LetGo(kBoundMs));
}

TEST(SlotLockBound, ComesFromTheSettingsWithASafeDefault) {
  // A settings file of this test's own, gone with the directory at the end.
  const talmor::test::TempDirectory dir("slot-bound");
  const std::string path = dir.File("talmor.conf");
  struct Case {
    const char* text;
    unsigned expected;
  };
  const Case cases[] = {
      {"", CSlot::kDefaultLockWaitMs},
      {"[slots]\nlock_wait_ms = 1500\n", 1500},
      {"[slots]\nlock_wait_ms = 0x400\n", 1024},
      {"[slots]\nlock_wait_ms = soon\n", CSlot::kDefaultLockWaitMs},
      {"[slots]\nlock_wait_ms = -5\n", CSlot::kDefaultLockWaitMs},
  };
  for (const Case& c : cases) {
    std::ofstream(path) << c.text;
    Settings::UseFile(path);
    EXPECT_EQ(CSlot::LockWaitMs(), c.expected) << c.text;
  }
  Settings::UseFile(talmor::build::kSettingsPath);
}

}  // namespace
}  // namespace slottest
