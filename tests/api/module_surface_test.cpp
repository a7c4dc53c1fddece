// The module as an application sees it: loaded with dlopen, driven through its
// function list. Cases that depend on a fresh process run in a child of their own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/LoadedModule.h"

using talmor::test::ChildProcess;
using talmor::test::LoadedModule;

namespace {

// The order is that of the pointer members in CK_FUNCTION_LIST, from C_Initialize at 0 to
// C_WaitForSlotEvent at 67. FunctionListPointsAtTheExports pairs entry i with the i-th pointer of
// the list, so a name moved or inserted here shifts the comparison for those after it.
const char* const kFunctionNames[68] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
    "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
    "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent"};

// Runs body against a freshly loaded module in a new process; the body's result is the
// process's exit code: 0 for success, else the number of the first failed step.
int InFreshProcess(const std::function<int(LoadedModule&)>& body) {
  // 100 lies above the step numbers that the bodies return (1 to 9), so a module that did not load
  // cannot be mistaken for a failed step.
  ChildProcess child([&] {
    LoadedModule module;
    if (!module.Ok()) return 100;
    return body(module);
  });
  return child.Wait();
}

// Threads of this process.
long ThreadCount() {
  using std::filesystem::directory_iterator;
  // Linux keeps one directory per thread under /proc/self/task, and the iterator skips "." and
  // "..", so the number of entries is the number of threads.
  return std::distance(directory_iterator("/proc/self/task"), directory_iterator{});
}

CK_RV CountingCreate(CK_VOID_PTR_PTR);
CK_RV CountingOther(CK_VOID_PTR);
// Counts the calls of both callbacks below. It is atomic because a module that did use them could
// call them from several threads; InitArgs wants it still at zero at the end of each case.
std::atomic<int> g_callbackCalls{0};
CK_RV CountingCreate(CK_VOID_PTR_PTR) {
  ++g_callbackCalls;
  return CKR_OK;
}
// One function stands in for DestroyMutex, LockMutex and UnlockMutex, which share a signature;
// CreateMutex takes a pointer to the mutex pointer and needs its own.
CK_RV CountingOther(CK_VOID_PTR) {
  ++g_callbackCalls;
  return CKR_OK;
}

}  // namespace

// Runs in the test process itself: it never calls C_Initialize, so it has no use for a fresh
// process.
TEST(ModuleSurface, FunctionListPointsAtTheExports) {
  LoadedModule module;
  ASSERT_TRUE(module.Ok());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(module.Symbol("C_GetFunctionList"));
  EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST* again = nullptr;
  ASSERT_EQ(getList(&again), CKR_OK);
  EXPECT_EQ(again, module.Functions());
  EXPECT_EQ(again->version.major, 2);
  EXPECT_EQ(again->version.minor, 20);
  // The function pointers follow the version in CK_FUNCTION_LIST without a break, so from the
  // first of them on the list can be read as an array of 68 plain pointers.
  auto* pointers = reinterpret_cast<void**>(&again->C_Initialize);
  for (int i = 0; i < 68; ++i) {
    void* exported = module.Symbol(kFunctionNames[i]);
    // Checked before the comparison, because a missing export and an empty list entry would both
    // be null and compare equal.
    ASSERT_NE(exported, nullptr) << kFunctionNames[i];
    EXPECT_EQ(pointers[i], exported) << kFunctionNames[i];
  }
}

TEST(ModuleSurface, AnswersBeforeInitialisation) {
  EXPECT_EQ(InFreshProcess([](LoadedModule& m) {
              // An unsupported function answers without building the environment, whose
              // set-up starts the module's threads: the process keeps its one thread
              // until C_GetInfo builds it.
              if (m->C_DigestKey(1, 1) != CKR_FUNCTION_NOT_SUPPORTED) return 3;
              if (ThreadCount() != 1) return 6;
              CK_INFO info;
              if (m->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 1;
              // C_GetInfo refuses the call and has still built the environment, so the thread
              // count must have risen by now. The order of the steps matters: an earlier C_GetInfo
              // would spoil the check for a single thread above.
              if (ThreadCount() == 1) return 7;
              CK_BYTE seed[8] = {};
              // Nobody opened session 1, yet the answer is about initialisation: that check comes
              // before the handle is looked at.
              if (m->C_SeedRandom(1, seed, sizeof seed) != CKR_CRYPTOKI_NOT_INITIALIZED) return 2;
              if (m->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) return 4;
              CK_ULONG count = 0;
              // A null list with a count is a valid question for the number of slots, so only the
              // missing C_Initialize can explain the refusal.
              if (m->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED) return 5;
              return 0;
            }),
            0);
}

// The refused second C_Initialize counts as well. The count goes 1, 2, stays 2 on the C_Finalize
// with a bad argument, then 1, where C_GetInfo still answers, then 0, where it no longer does. One
// more C_Finalize finds nothing to end.
TEST(ModuleSurface, InitialiseAndFinaliseAreCounted) {
  EXPECT_EQ(InFreshProcess([](LoadedModule& m) {
              CK_INFO info;
              if (m->C_Initialize(nullptr) != CKR_OK) return 1;
              if (m->C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED) return 2;
              if (m->C_Finalize(reinterpret_cast<void*>(1)) != CKR_ARGUMENTS_BAD) return 3;
              if (m->C_Finalize(nullptr) != CKR_OK) return 4;
              if (m->C_GetInfo(&info) != CKR_OK) return 5;
              if (m->C_Finalize(nullptr) != CKR_OK) return 6;
              if (m->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 7;
              if (m->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) return 8;
              // Arguments are checked once per process: a bad one now passes.
              CK_C_INITIALIZE_ARGS args{};
              // Any non-null value would do. The same setting gives CKR_ARGUMENTS_BAD in the
              // "reserved set" row of InitArgs, where it is the first C_Initialize of its process.
              args.pReserved = &args;
              if (m->C_Initialize(&args) != CKR_OK) return 9;
              return 0;
            }),
            0);
}

// One row of the table. The expected code decides more than the result of C_Initialize: it also
// sets what C_GetInfo must answer next and whether C_Finalize is due.
struct InitArgsCase {
  const char* name;
  CK_FLAGS flags;
  int callbacks;  // how many of the four callbacks are set, in order
  bool reserved;
  CK_RV expected;
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of its
// raw bytes.
void PrintTo(const InitArgsCase& c, std::ostream* os) { *os << c.name; }

class InitArgs : public ::testing::TestWithParam<InitArgsCase> {};

// Arguments are checked once per process, so in a shared process the rows after the first accepted
// one would pass unchecked.
TEST_P(InitArgs, OneCasePerProcess) {
  const InitArgsCase c = GetParam();
  EXPECT_EQ(InFreshProcess([&](LoadedModule& m) {
              CK_C_INITIALIZE_ARGS args{};
              args.flags = c.flags;
              // The thresholds fill the callbacks from the front: a count of 3 sets create,
              // destroy and lock and leaves UnlockMutex null.
              if (c.callbacks > 0) args.CreateMutex = CountingCreate;
              if (c.callbacks > 1) args.DestroyMutex = CountingOther;
              if (c.callbacks > 2) args.LockMutex = CountingOther;
              if (c.callbacks > 3) args.UnlockMutex = CountingOther;
              if (c.reserved) args.pReserved = &args;
              if (m->C_Initialize(&args) != c.expected) return 1;
              CK_INFO info;
              const CK_RV infoRv = m->C_GetInfo(&info);
              // A refused C_Initialize must leave the module uninitialised, not half started.
              if (infoRv != (c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED)) return 2;
              if (c.expected == CKR_OK && m->C_Finalize(nullptr) != CKR_OK) return 3;
              // The module keeps its own mutex: the application's callbacks are never called.
              return g_callbackCalls.load() == 0 ? 0 : 4;
            }),
            0)
      << c.name;
}

// Callbacks must come all together or not at all: 1 and 3 are refused, 0 and 4 pass. Flag 4 is
// refused alone but passes in 6, where the bit of CKF_OS_LOCKING_OK (2) is set beside it.
INSTANTIATE_TEST_SUITE_P(
    Table, InitArgs,
    ::testing::Values(InitArgsCase{"zeroed", 0, 0, false, CKR_OK},
                      InitArgsCase{"reserved set", 0, 0, true, CKR_ARGUMENTS_BAD},
                      InitArgsCase{"only CreateMutex", 0, 1, false, CKR_ARGUMENTS_BAD},
                      InitArgsCase{"three callbacks", CKF_OS_LOCKING_OK, 3, false, CKR_ARGUMENTS_BAD},
                      InitArgsCase{"unknown flag only", 4, 0, false, CKR_ARGUMENTS_BAD},
                      InitArgsCase{"flags 6 no callbacks", 6, 0, false, CKR_OK},
                      InitArgsCase{"all callbacks", 0, 4, false, CKR_OK},
                      InitArgsCase{"all callbacks and os locking", CKF_OS_LOCKING_OK, 4, false, CKR_OK}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, so "flags 6
      // no callbacks" becomes "flags_6_no_callbacks". The results must stay distinct, or the suite
      // will not register.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast is needed because std::isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ModuleSurface, LibraryInformation) {
  EXPECT_EQ(InFreshProcess([](LoadedModule& m) {
              if (m->C_Initialize(nullptr) != CKR_OK) return 1;
              if (m->C_GetInfo(nullptr) != CKR_ARGUMENTS_BAD) return 2;
              CK_INFO info;
              // Filled with a pattern so that a field the module leaves unwritten fails its check;
              // flags, for one, must be set to 0 by the call.
              std::memset(&info, 0xEE, sizeof info);
              if (m->C_GetInfo(&info) != CKR_OK) return 3;
              if (info.cryptokiVersion.major != 2 || info.cryptokiVersion.minor != 20) return 4;
              if (info.libraryVersion.major != 1 || info.libraryVersion.minor != 20) return 5;
              if (info.flags != 0) return 6;
              // Both texts are padded with blanks to 32 bytes and have no terminating zero, so the
              // length is given and the padding is part of the comparison.
              const std::string maker(reinterpret_cast<char*>(info.manufacturerID), 32);
              const std::string text(reinterpret_cast<char*>(info.libraryDescription), 32);
              if (maker != "Brendal Technologies Co., Ltd.  ") return 7;
              if (text != "Quillmark PKCS#11 Library.      ") return 8;
              return 0;
            }),
            0);
}

// Readers may come and go while this runs (the shared pcscd of other tests): only
// unknown slot ids and session handles are asked for.
TEST(ModuleSurface, UnknownSlotsAndSessions) {
  EXPECT_EQ(InFreshProcess([](LoadedModule& m) {
              if (m->C_Initialize(nullptr) != CKR_OK) return 1;
              CK_SESSION_HANDLE session;
              if (m->C_OpenSession(99, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_SLOT_ID_INVALID) return 3;
              CK_BYTE random[8];
              // Session 1 was never opened, but the zero length is refused first. The next call
              // has a usable length and so reaches the check of the handle.
              if (m->C_GenerateRandom(1, random, 0) != CKR_ARGUMENTS_BAD) return 4;
              if (m->C_GenerateRandom(0x7777, random, 8) != CKR_SESSION_HANDLE_INVALID) return 5;
              if (m->C_Logout(0x7777) != CKR_SESSION_HANDLE_INVALID) return 6;
              return 0;
            }),
            0);
}

TEST(ModuleSurface, FinaliseWakesSlotEventWaiters) {
  EXPECT_EQ(InFreshProcess([](LoadedModule& m) {
              // Twice: the waits of a module initialised again work, and end again.
              for (int round = 0; round < 2; ++round) {
                if (m->C_Initialize(nullptr) != CKR_OK) return 1;
                CK_SLOT_ID slot;
                const CK_RV polled = m->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
                // Either answer is right, since a reader may have come or gone just before the
                // poll.
                if (polled != CKR_OK && polled != CKR_NO_EVENT) return 2;
                // Starts as CKR_OK, the one value the waiter's loop cannot end with.
                std::atomic<CK_RV> waited{CKR_OK};
                std::thread waiter([&] {
                  CK_SLOT_ID arrived;
                  // Readers that come and go meanwhile are events too; only C_Finalize ends it.
                  CK_RV rv;
                  do {
                    rv = m->C_WaitForSlotEvent(0, &arrived, nullptr);
                  } while (rv == CKR_OK);
                  waited = rv;
                });
                // Gives the waiter time to enter the blocking call. Were C_Finalize first, the
                // waiter would get the same code without having been woken, and the case would
                // prove nothing.
                usleep(100000);
                if (m->C_Finalize(nullptr) != CKR_OK) return 3;
                // A waiter that C_Finalize failed to wake would hang the case here.
                waiter.join();
                if (waited.load() != CKR_CRYPTOKI_NOT_INITIALIZED) return 4;
                if (m->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) return 5;
              }
              return 0;
            }),
            0);
}

TEST(ModuleSurface, FinaliseAndCloseExitCleanly) {
  EXPECT_EQ(InFreshProcess([](LoadedModule& m) {
              if (m->C_Initialize(nullptr) != CKR_OK) return 1;
              if (m->C_Finalize(nullptr) != CKR_OK) return 2;
              // Unloading inside the body puts it after C_Finalize and before the process exits;
              // the 0 is returned only once the unload has come back.
              m.Close();
              return 0;
            }),
            0);
}
