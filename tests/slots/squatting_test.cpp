// Another local user makes the module's cross-process objects, or its FIFO directory,
// before any process of the user does: the user's processes still get their slots,
// their sessions and their logins, and never use or change what the other user made.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "SlotFixture.h"
#include "platform/CCRC32.h"
#include "platform/CProcessMutex.h"
#include "platform/CShareMem.h"
#include "platform/ProcessNotifyChannel.h"
#include "platform/UserRuntimePlace.h"
#include "slots/ProcessNotifyMessage.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ModuleIpcNames.h"
#include "support/SecondUser.h"

namespace slottest {
namespace {

using talmor::test::ChildProcess;
using talmor::test::Signal;
using talmor::test::SecondUser;

enum class Squat {
  kIpcObjects,           // a semaphore set and a segment under the first key of every name
  kIpcObjectsHandedOver, // the same, then handed to the user (the other user stays their creator)
  kFifoDirectory,        // the user's FIFO directory under the shared root
  kFifoDirectoryWithRuntimeDirectory,  // the same, while the user has a private runtime directory
  // Every key of every name, the FIFO root itself and every directory name of the walk
  // in it, while the user has /run/user/<uid> as the system makes it at login.
  kEverythingWithRunUser,
};

struct SquatCase {
  const char* name;
  Squat squat;
};

const SquatCase kSquatCases[] = {
    {"IpcObjects", Squat::kIpcObjects},
    {"IpcObjectsHandedOver", Squat::kIpcObjectsHandedOver},
    {"FifoDirectory", Squat::kFifoDirectory},
    {"FifoDirectoryWithRuntimeDirectory", Squat::kFifoDirectoryWithRuntimeDirectory},
    {"EverythingWithRunUser", Squat::kEverythingWithRunUser},
};

bool SquatsIpc(Squat squat) { return squat != Squat::kFifoDirectory && squat != Squat::kFifoDirectoryWithRuntimeDirectory; }
bool SquatsFifoDirectory(Squat squat) { return squat != Squat::kIpcObjects && squat != Squat::kIpcObjectsHandedOver; }

// /run/user/<uid> for this process and its children only: a mount namespace of the
// test's own with a fresh /run/user, as logind makes it. Must run before any thread.
bool GiveUserRunDirectory() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  mkdir("/run/user", 0755);
  if (mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") != 0) return false;
  const std::string own = "/run/user/" + std::to_string(geteuid());
  return mkdir(own.c_str(), 0700) == 0 && chmod(own.c_str(), 0700) == 0;
}

constexpr size_t kSegmentSize = 4096;
constexpr unsigned char kSquatterByte = 0x5A;

class Squatted : public SlotFixture, public ::testing::WithParamInterface<SquatCase> {
 protected:
  void SetUp() override {
    if (!other_.Ok()) GTEST_SKIP() << "making a second user needs root";
    victim_ = geteuid();
    fifoRoot_ = env_.FifoRoot();
    // The shared root is open to every user, as /tmp/trestle_fifo is.
    ASSERT_EQ(chmod(fifoRoot_.c_str(), 01777), 0);
    names_ = talmor::test::ModuleIpcNames(env_.Base());  // the token lock of kReader among them
    const Squat squat = GetParam().squat;
    if (squat == Squat::kFifoDirectoryWithRuntimeDirectory) {
      char pattern[] = "/tmp/talmor-runtime-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      runtimeDir_ = pattern;
      useRuntimeDir_ = true;
    }
    if (squat == Squat::kEverythingWithRunUser) {
      if (!GiveUserRunDirectory()) GTEST_SKIP() << "no mount namespace of our own";
      runtimeDir_ = UserRuntimePlace::RuntimeDirectoryOfUser();
      // The other user was first to make the shared root: it is theirs.
      ASSERT_EQ(chown(fifoRoot_.c_str(), other_.Uid(), other_.Gid()), 0);
    }
    ASSERT_EQ(other_.Run([&] { return MakeSquat(squat); }), 0);
    SlotFixture::SetUp();
  }

  void TearDown() override {
    if (!other_.Ok()) return;
    SlotFixture::TearDown();
    // The user's own objects are recorded in the private /run/user of this test, which
    // goes with it: nobody could find them afterwards.
    if (GetParam().squat == Squat::kEverythingWithRunUser) RemoveOwnObjects();
    for (const auto& [kind, id] : squatted_) {
      if (kind == 's') semctl(id, 0, IPC_RMID);
      if (kind == 'm') shmctl(id, IPC_RMID, nullptr);
    }
    std::error_code ignored;
    if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
  }

  SlotManagerOptions ManagerOptions() const override {
    SlotManagerOptions options = env_.ManagerOptions();
    if (useRuntimeDir_) options.runtimeDir = runtimeDir_;
    // /run/user/<uid> is the user's by default, as in every process of the module.
    if (GetParam().squat == Squat::kEverythingWithRunUser) options.runtimeDir.reset();
    return options;
  }

  void RemoveOwnObjects() const {
    for (const std::string& name : names_) {
      CProcessMutex::Remove(name);
      CShareMem segment;
      if (segment.Open(name) == kIpcOk) segment.Remove();
    }
  }

  // Runs as the other user.
  // The FIFO directory names of the walk that are squatted.
  std::vector<std::string> SquattedDirectories() const {
    std::vector<std::string> dirs = {fifoRoot_ + std::to_string(victim_)};
    if (GetParam().squat != Squat::kEverythingWithRunUser) return dirs;
    for (int i = 1; i < PrivateFifoDirectory::kCandidates; ++i) dirs.push_back(dirs[0] + "." + std::to_string(i));
    return dirs;
  }

  // The keys squatted: the first of every name, or every key of the walk.
  std::vector<int32_t> SquattedKeys(const std::string& name) const {
    if (GetParam().squat == Squat::kEverythingWithRunUser) return NameToIpcKeys(name);
    return {NameToIpcKey(name)};
  }

  int MakeSquat(Squat squat) const {
    if (SquatsFifoDirectory(squat)) {
      for (const std::string& dir : SquattedDirectories()) {
        if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0) return 1;
      }
    }
    if (!SquatsIpc(squat)) return 0;
    for (const std::string& name : names_) {
     for (const int32_t key : SquattedKeys(name)) {
      const int sem = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
      const int shm = shmget(key, kSegmentSize, IPC_CREAT | IPC_EXCL | 0666);
      if (sem < 0 || shm < 0) return 2;
      void* bytes = shmat(shm, nullptr, 0);
      if (bytes == reinterpret_cast<void*>(-1)) return 3;
      std::memset(bytes, kSquatterByte, kSegmentSize);
      shmdt(bytes);
      if (squat == Squat::kIpcObjectsHandedOver) {
        semid_ds semInfo{};
        shmid_ds shmInfo{};
        if (semctl(sem, 0, IPC_STAT, &semInfo) != 0 || shmctl(shm, IPC_STAT, &shmInfo) != 0) return 4;
        semInfo.sem_perm.uid = victim_;
        shmInfo.shm_perm.uid = victim_;
        if (semctl(sem, 0, IPC_SET, &semInfo) != 0 || shmctl(shm, IPC_SET, &shmInfo) != 0) return 5;
      }
     }
    }
    return 0;
  }

  // Records the other user's objects (for the checks and the clean-up).
  void FindSquattedObjects() {
    for (const std::string& name : names_) {
      for (const int32_t key : SquattedKeys(name)) {
        const int sem = semget(key, 0, 0);
        const int shm = shmget(key, 0, 0);
        if (sem >= 0) squatted_.emplace_back('s', sem);
        if (shm >= 0) squatted_.emplace_back('m', shm);
      }
    }
  }

  // What the other user made is still theirs and as they left it.
  void ExpectSquatUntouched() {
    const Squat squat = GetParam().squat;
    if (SquatsFifoDirectory(squat)) {
      for (const std::string& dir : SquattedDirectories()) {
        struct stat info{};
        ASSERT_EQ(lstat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, other_.Uid());
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "something of the user went into the other user's directory";
      }
    }
    if (!SquatsIpc(squat)) return;
    size_t keys = 0;
    for (const std::string& name : names_) keys += SquattedKeys(name).size();
    EXPECT_EQ(squatted_.size(), 2 * keys);
    for (const auto& [kind, id] : squatted_) {
      if (kind == 's') {
        semid_ds info{};
        ASSERT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
        EXPECT_EQ(info.sem_perm.cuid, other_.Uid());
        EXPECT_EQ(info.sem_otime, 0) << "the user operated on the other user's semaphore";
        continue;
      }
      shmid_ds info{};
      ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
      EXPECT_EQ(info.shm_perm.cuid, other_.Uid());
      EXPECT_EQ(info.shm_nattch, 0u) << "the user attached the other user's segment";
      auto* bytes = static_cast<unsigned char*>(shmat(id, nullptr, SHM_RDONLY));
      ASSERT_NE(bytes, reinterpret_cast<unsigned char*>(-1));
      EXPECT_EQ(std::count(bytes, bytes + kSegmentSize, kSquatterByte), static_cast<long>(kSegmentSize));
      shmdt(bytes);
    }
  }

  SecondUser other_;
  uid_t victim_ = 0;
  std::string fifoRoot_;
  std::string runtimeDir_;
  bool useRuntimeDir_ = false;
  std::vector<std::string> names_;
  std::vector<std::pair<char, int>> squatted_;
};

TEST_P(Squatted, TheUsersProcessesStillWorkAndLeaveTheOtherUsersThingsAlone) {
  EXPECT_TRUE(manager_->IsFirstProcess());

  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->IsTokenRecognized());
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(sessions_.OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &session), CKR_OK);
  EXPECT_EQ(LoginUser(slot), CKR_OK);
  {
    Held operation(slot);
    ASSERT_EQ(operation.Result(), CKR_OK);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(slot->GetStore()->GetTokenInfo(&info), CKR_OK);
  }

  // A second process of the user walks to the same objects and the same directory: it
  // finds the first one registered, its FIFO, its locks and its slot table.
  ChildProcess second([&] {
    ProcessNotifyChannel channel;
    channel.SetFifoRoot(fifoRoot_);
    channel.SetRuntimeDirectory(runtimeDir_);
    if (channel.Open((env_.Base() + "_process_notify").c_str()) != kIpcOk) return 1;
    unsigned long live = 0;
    if (channel.CountLive(&live) != kIpcOk || live != 1) return 2;
    struct stat info{};
    const std::string firstFifo = channel.GetFifoDirectory() + channel.FifoName(getppid());
    if (lstat(firstFifo.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return 3;
    CProcessMutex global;
    if (global.Open(env_.Base() + "_global_mtx") != kIpcOk) return 4;
    CShareMemory table;
    if (table.Open(env_.Base() + "_slotmgr") != kIpcOk) return 5;
    return 0;
  });
  EXPECT_EQ(second.Wait(), 0);

  // And it hears this one's slot changes.
  Signal listening;
  ChildProcess listener([&] {
    ProcessNotifyChannel channel;
    channel.SetFifoRoot(fifoRoot_);
    channel.SetRuntimeDirectory(runtimeDir_);
    if (channel.Open((env_.Base() + "_process_notify").c_str()) != kIpcOk) return 1;
    std::atomic<bool> heard{false};
    channel.SetCallback(
        [](void* user, const uint8_t* data, size_t length) {
          SlotEventRecord record;
          if (ProcessNotifyMessage::Parse(data, length, &record) && record.eventCode == kSlotEventRemoved &&
              record.slotId == kSlot) {
            static_cast<std::atomic<bool>*>(user)->store(true);
          }
        },
        &heard);
    if (channel.Start() != kIpcOk) return 2;
    listening.Raise();
    return talmor::test::Eventually([&] { return heard.load(); }) ? 0 : 3;
  });
  ASSERT_TRUE(listening.WaitFor(talmor::test::kPatienceMs)) << listener.Wait();
  Remove(kSlot, kReader);
  EXPECT_EQ(listener.Wait(), 0);

  FindSquattedObjects();
  ExpectSquatUntouched();
}

INSTANTIATE_TEST_SUITE_P(Table, Squatted, ::testing::ValuesIn(kSquatCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slottest
