// The session table of one process: handles, counts per slot, closing, and use from
// several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "api/CP11SessionManager.h"
#include "api/CSession.h"
#include "platform/CProcessMutex.h"
#include "slots/CSlot.h"
#include "support/IpcTestNames.h"
#include "support/ModuleIpcNames.h"

namespace {

// Two slots without a token; slot 3 is unknown to the table's slot look-up.
class SessionTableTest : public ::testing::Test {
 protected:
  SessionTableTest()
      : base_(talmor::test::UniqueIpcBase("SessionTable")),
        table_([this](CK_SLOT_ID id) -> CSlot* {
          const auto found = slots_.find(id);
          return found == slots_.end() ? nullptr : found->second.get();
        }) {
    slots_[1] = std::make_unique<CSlot>(nullptr, 1, "reader one", true, base_);
    slots_[2] = std::make_unique<CSlot>(nullptr, 2, "reader two", true, base_);
  }
  // A slot that was connected made its lock, which outlives the process.
  ~SessionTableTest() override {
    for (const std::string& name : talmor::test::ModuleIpcNames(base_)) CProcessMutex::Remove(name);
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(table_.OpenSession(slot, flags, &handle), CKR_OK);
    return handle;
  }

  std::string base_;
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots_;
  CP11SessionManager table_;
};

constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

}  // namespace

TEST_F(SessionTableTest, CountsPerSlot) {
  const CK_SESSION_HANDLE ro1 = Open(1, kRo);
  const CK_SESSION_HANDLE rw1 = Open(1, kRw);
  Open(1, kRw);
  Open(2, kRw);
  EXPECT_EQ(table_.CountSlotSessions(1), 3u);
  EXPECT_EQ(table_.CountSlotRwSessions(1), 2u);
  EXPECT_EQ(table_.CountSlotSessions(2), 1u);
  EXPECT_TRUE(table_.HasReadOnlySession(1));
  EXPECT_FALSE(table_.HasReadOnlySession(2));
  EXPECT_EQ(table_.CountSlotSessions(3), 0u);

  ASSERT_NE(table_.GetSession(rw1), nullptr);
  EXPECT_TRUE(table_.GetSession(rw1)->IsReadWrite());
  EXPECT_FALSE(table_.GetSession(ro1)->IsReadWrite());
  EXPECT_EQ(table_.GetSession(ro1)->GetSlotId(), 1u);
  EXPECT_EQ(rw1, MakeSessionHandle(table_.GetSession(rw1).get()));
  EXPECT_EQ(table_.GetSession(0), nullptr);

  EXPECT_EQ(table_.CloseSession(ro1), CKR_OK);
  EXPECT_FALSE(table_.HasReadOnlySession(1));
  EXPECT_EQ(table_.CloseSession(ro1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(table_.CountSlotSessions(1), 2u);
}

TEST_F(SessionTableTest, ClosingAllOfOneSlotLeavesTheOthers) {
  Open(1, kRo);
  Open(1, kRw);
  const CK_SESSION_HANDLE other = Open(2, kRo);
  EXPECT_EQ(table_.CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(table_.CountSlotSessions(1), 0u);
  EXPECT_NE(table_.GetSession(other), nullptr);
  // A slot without sessions is logged out all the same; an unknown one cannot be.
  EXPECT_EQ(table_.CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(table_.CloseAllSessions(3), CKR_GENERAL_ERROR);
}

TEST_F(SessionTableTest, LastSessionOfAVanishedSlotIsClosedWithAnError) {
  const CK_SESSION_HANDLE first = Open(3, kRw);
  const CK_SESSION_HANDLE second = Open(3, kRw);
  EXPECT_EQ(table_.CloseSession(first), CKR_OK);  // another session of the slot remains
  EXPECT_EQ(table_.CloseSession(second), CKR_GENERAL_ERROR);
  EXPECT_EQ(table_.GetSession(second), nullptr);
}

TEST_F(SessionTableTest, ASessionInUseOutlivesItsClose) {
  const CK_SESSION_HANDLE handle = Open(1, kRw);
  const CP11SessionManager::SessionRef inUse = table_.GetSession(handle);
  ASSERT_EQ(table_.CloseSession(handle), CKR_OK);
  EXPECT_EQ(table_.GetSession(handle), nullptr);
  // The call that holds it can still read and change its state.
  EXPECT_EQ(inUse->GetSlotId(), 1u);
  inUse->BeginOperation(CSession::OP_DIGEST);
  inUse->BeginOperation(CSession::OP_FIND);
  EXPECT_EQ(inUse->FindObjectsFinal(), CKR_OK);
  EXPECT_EQ(inUse->GetActiveOperations(), CSession::OP_DIGEST);
}

TEST_F(SessionTableTest, ThreadsOpenUseAndCloseAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        CK_SESSION_HANDLE handle = 0;
        if (table_.OpenSession(1, round % 2 ? kRw : kRo, &handle) != CKR_OK) ++failures;
        const auto session = table_.GetSession(handle);
        if (session == nullptr || session->GetSlotId() != 1) ++failures;
        if (table_.CountSlotSessions(1) == 0) ++failures;
        if (table_.CloseSession(handle) != CKR_OK) ++failures;
        if (table_.CloseSession(handle) != CKR_SESSION_HANDLE_INVALID) ++failures;
      }
    });
  }
  // Meanwhile another thread fills slot 2 and closes it wholesale, and a third reads.
  std::thread closer([&] {
    while (!stop) {
      CK_SESSION_HANDLE handle = 0;
      for (int i = 0; i < 5; ++i) table_.OpenSession(2, kRo, &handle);
      if (table_.CloseAllSessions(2) != CKR_OK) ++failures;
    }
  });
  std::thread reader([&] {
    while (!stop) {
      table_.HasReadOnlySession(1);
      table_.CountSlotRwSessions(2);
    }
  });
  for (auto& worker : workers) worker.join();
  stop = true;
  closer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(table_.CountSlotSessions(1), 0u);
  EXPECT_EQ(table_.CountSlotSessions(2), 0u);
}

// The states the table writes into the sessions' kept information, by login, for the
// sessions of one slot only; a read-write session keeps its state when nobody is in.
TEST_F(SessionTableTest, SlotSessionStatesFollowTheLogins) {
  constexpr CK_STATE kUntouched = 0x7E;
  struct Case {
    bool so, user;
    CK_STATE readOnly, readWrite;
  } cases[] = {
      {false, false, CKS_RO_PUBLIC_SESSION, kUntouched},
      {false, true, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
      {true, false, CKS_RO_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS},
      {true, true, CKS_RO_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.so) + std::to_string(c.user));
    const CK_SESSION_HANDLE ro = Open(1, kRo), rw = Open(1, kRw), other = Open(2, kRw);
    for (const CK_SESSION_HANDLE h : {ro, rw, other}) table_.GetSession(h)->SetSessionState(kUntouched);
    EXPECT_EQ(table_.SetSlotSessionStates(1, c.so, c.user), CKR_OK);
    EXPECT_EQ(table_.GetSession(ro)->GetStoredState(), c.readOnly);
    EXPECT_EQ(table_.GetSession(rw)->GetStoredState(), c.readWrite);
    EXPECT_EQ(table_.GetSession(other)->GetStoredState(), kUntouched) << "another slot's session";
    for (const CK_SESSION_HANDLE h : {ro, rw, other}) table_.CloseSession(h);
  }
  EXPECT_EQ(table_.SetSlotSessionStates(3, true, true), CKR_OK) << "a slot without sessions";
}

// A session belongs to the token it was opened on: once the slot let go of that token
// (taken out, or found replaced), the session is closed as PKCS#11 has it, though the
// slot and its id stay. Sessions opened afterwards belong to the next token.
TEST_F(SessionTableTest, SessionsEndWithTheTokenTheyWereOpenedOn) {
  const CK_SESSION_HANDLE ro = Open(1, kRo);
  const CK_SESSION_HANDLE rw = Open(1, kRw);
  const CK_SESSION_HANDLE other = Open(2, kRw);
  slots_[1]->Disconnect(true);
  EXPECT_EQ(table_.GetSession(ro), nullptr);
  EXPECT_EQ(table_.GetSession(rw), nullptr);
  EXPECT_EQ(table_.CountSlotSessions(1), 0u);
  EXPECT_EQ(table_.CountSlotRwSessions(1), 0u);
  EXPECT_FALSE(table_.HasReadOnlySession(1));
  EXPECT_EQ(table_.CloseSession(rw), CKR_SESSION_HANDLE_INVALID);
  EXPECT_NE(table_.GetSession(other), nullptr) << "the other slot's session stays";

  const CK_SESSION_HANDLE next = Open(1, kRw);
  EXPECT_NE(table_.GetSession(next), nullptr);
  EXPECT_EQ(table_.CountSlotSessions(1), 1u);
  // A device attached anew, even to a slot that had none, is a new token again.
  slots_[1]->Connect("", 0);
  EXPECT_EQ(table_.GetSession(next), nullptr);
  EXPECT_EQ(table_.CountSlotSessions(1), 0u);
  EXPECT_EQ(table_.CountSlotSessions(2), 1u);
}
