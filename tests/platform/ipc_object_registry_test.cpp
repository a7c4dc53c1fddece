// The user's named System V objects are found through records in the user's private
// place, never through a key: a record is believed only while it names this user's own
// live, private object of this IPC namespace; anything else leaves the name without an
// object, and the next creator replaces the record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/CCRC32.h"
#include "platform/CProcessMutex.h"
#include "platform/CShareMem.h"
#include "platform/IpcObjectRegistry.h"
#include "platform/UserRuntimePlace.h"
#include "support/IpcTestNames.h"

namespace {

// Stands for some other user, so the tests must not run under this uid.
constexpr uid_t kNobody = 65534;

// The inode of this proc entry identifies the IPC namespace of the process, and it is the first
// number in a record. If stat fails the result is 0.
uint64_t IpcNamespace() {
  struct stat info{};
  return stat("/proc/self/ns/ipc", &info) == 0 ? info.st_ino : 0;
}

// Supplies a unique name and the means to plant records and semaphore sets behind the back of the
// classes under test. The members are public because the case functions reach them through a
// reference to this base class, which protected access would not allow.
class IpcObjectRegistryTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The descriptor refers to a directory and is only borrowed: it serves the *at calls below and
    // is not closed here.
    place_ = UserRuntimePlace::Descriptor();
    ASSERT_GE(place_, 0);
    name_ = talmor::test::UniqueIpcBase("Registry") + "_slot_7_mtx";
  }
  void TearDown() override {
    CProcessMutex::Remove(name_);
    // System V sets outlive the process, so each one made has to be removed by id. For sets a test
    // has already removed the call fails, and that result is ignored.
    for (int id : made_) semctl(id, 0, IPC_RMID);
  }

  std::string RecordFile() const { return IpcRecordFileName("sem", name_); }

  void WriteRecord(const std::string& text) const {
    const std::string file = RecordFile();
    // O_EXCL below fails if the name exists, so an earlier record or link is removed first; the
    // new file then cannot be written through a link.
    unlinkat(place_, file.c_str(), 0);
    const int fd = openat(place_, file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  // A record of the set as the module writes one: namespace, id, creation time, 0.
  std::string RecordOf(int id, uint64_t ipcNamespace) const {
    // Needs a live set, since the creation time comes from the kernel; cases that remove or alter
    // the set write the record beforehand.
    semid_ds info{};
    EXPECT_EQ(semctl(id, 0, IPC_STAT, &info), 0);
    return std::to_string(ipcNamespace) + " " + std::to_string(id) + " " + std::to_string(info.sem_ctime) + " 0\n";
  }

  int NewSet(int mode = 0600) {
    // IPC_PRIVATE makes a new set on each call, with no key by which it could be found.
    const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | mode);
    EXPECT_GE(id, 0);
    made_.push_back(id);
    return id;
  }

  int place_ = -1;
  std::string name_;
  std::vector<int> made_;
};

// One state in which the name must count as having no object. The set id returned by the
// preparation, or -1 if there is none, is compared with the id of the set created afterwards.
struct RecordCase {
  const char* name;
  // Leaves a record behind; returns the id of a set the name must not be given.
  std::function<int(IpcObjectRegistryTest&)> prepare;
};

TEST_F(IpcObjectRegistryTest, OnlyALiveOwnPrivateObjectOfThisNamespaceIsBelievedAndTheRecordIsThenReplaced) {
  const RecordCase cases[] = {
      {"no record", [](IpcObjectRegistryTest&) { return -1; }},
      {"the set was removed",
       [](IpcObjectRegistryTest& t) {
         // The record is correct when written and becomes stale only through the removal that
         // follows.
         const int id = t.NewSet();
         t.WriteRecord(t.RecordOf(id, IpcNamespace()));
         semctl(id, 0, IPC_RMID);
         return id;
       }},
      {"another user owns the set",
       [](IpcObjectRegistryTest& t) {
         const int id = t.NewSet();
         t.WriteRecord(t.RecordOf(id, IpcNamespace()));
         semid_ds info{};
         semctl(id, 0, IPC_STAT, &info);
         // Changing the owner leaves the creator field alone, so this process may still remove the
         // set in TearDown.
         info.sem_perm.uid = kNobody;
         semctl(id, 0, IPC_SET, &info);
         return id;
       }},
      {"the set is open to others",
       [](IpcObjectRegistryTest& t) {
         // The umask does not apply to System V objects, so the set really gets mode 0666. Its
         // record is correct in all fields.
         const int id = t.NewSet(0666);
         t.WriteRecord(t.RecordOf(id, IpcNamespace()));
         return id;
       }},
      {"a record of another IPC namespace",
       [](IpcObjectRegistryTest& t) {
         const int id = t.NewSet();
         // Only the namespace number is wrong; id and time belong to a live set of this user.
         t.WriteRecord(t.RecordOf(id, IpcNamespace() + 1));
         return id;
       }},
      {"the id was handed out again (another creation time)",
       [](IpcObjectRegistryTest& t) {
         // Namespace and id are right, but the recorded time is an hour earlier than the real one,
         // as if the id had belonged to an older set.
         const int id = t.NewSet();
         semid_ds info{};
         semctl(id, 0, IPC_STAT, &info);
         t.WriteRecord(std::to_string(IpcNamespace()) + " " + std::to_string(id) + " " +
                       std::to_string(info.sem_ctime - 3600) + " 0\n");
         return id;
       }},
      {"garbage", [](IpcObjectRegistryTest& t) { t.WriteRecord("\x01\x02 not a record 我的钥匙\n"); return -1; }},
      {"a record that is a link",
       [](IpcObjectRegistryTest& t) {
         // The target holds a correct record of an acceptable set, so nothing but the link itself
         // can be the reason for refusing it.
         const int id = t.NewSet();
         const std::string target = t.RecordFile() + ".target";
         unlinkat(t.place_, target.c_str(), 0);
         const int fd = openat(t.place_, target.c_str(), O_WRONLY | O_CREAT, 0600);
         const std::string text = t.RecordOf(id, IpcNamespace());
         EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
         close(fd);
         unlinkat(t.place_, t.RecordFile().c_str(), 0);
         EXPECT_EQ(symlinkat(target.c_str(), t.place_, t.RecordFile().c_str()), 0);
         return id;
       }},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int refused = c.prepare(*this);
    CProcessMutex mutex;
    // Open must come before OpenOrCreate, because the latter replaces the planted record and would
    // hide whether it had been believed.
    EXPECT_EQ(mutex.Open(name_), kIpcMissing);
    ASSERT_EQ(mutex.OpenOrCreate(name_), kIpcOk);
    EXPECT_NE(mutex.GetSetId(), refused);
    // Every process of the user now finds the new set under the name.
    EXPECT_EQ(talmor::test::RecordedSemaphoreSet(name_), mutex.GetSetId());
    struct stat info{};
    // Without AT_SYMLINK_NOFOLLOW a link left in place would be reported as the regular file it
    // points to.
    ASSERT_EQ(fstatat(place_, RecordFile().c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Destroy takes the record away with the set, so the next case starts without one.
    ASSERT_EQ(mutex.Destroy(), kIpcOk);
    EXPECT_NE(fstatat(place_, RecordFile().c_str(), &info, AT_SYMLINK_NOFOLLOW), 0) << "the record outlived its set";
    // Only the link case creates this file; for the others the call fails without consequence.
    unlinkat(place_, (RecordFile() + ".target").c_str(), 0);
  }
}

TEST_F(IpcObjectRegistryTest, NoKeyOfTheNameIsUsedSoNobodyCanTakeOne) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), kIpcOk);
  CShareMem segment;
  // The mutex and the segment can share one name because their records carry different kind
  // prefixes, "sem" and "shm".
  ASSERT_EQ(segment.Create(name_, 4096), kIpcOk);
  semid_ds setInfo{};
  ASSERT_EQ(semctl(mutex.GetSetId(), 0, IPC_STAT, &setInfo), 0);
  EXPECT_EQ(setInfo.sem_perm.__key, IPC_PRIVATE);
  shmid_ds segmentInfo{};
  ASSERT_EQ(shmctl(segment.GetId(), IPC_STAT, &segmentInfo), 0);
  EXPECT_EQ(segmentInfo.shm_perm.__key, IPC_PRIVATE);
  // Without IPC_CREAT these calls only look up an existing object, so a negative result means that
  // nothing is registered under a key derived from the name.
  for (const int32_t key : NameToIpcKeys(name_)) {
    EXPECT_LT(semget(key, 0, 0), 0);
    EXPECT_LT(shmget(key, 0, 0), 0);
  }
  // A segment marked for removal stays only for those attached to it: nobody new finds it.
  ASSERT_EQ(shmctl(segment.GetId(), IPC_RMID, nullptr), 0);
  EXPECT_EQ(talmor::test::RecordedSegment(name_), -1);
  // Ends this object's attachment; the kernel frees a segment marked for removal once the last
  // attachment is gone.
  segment.Detach();
}

TEST(IpcRecordFileNameTest, NamesBecomeSafeFileNamesThatStayApart) {
  EXPECT_EQ(IpcRecordFileName("sem", "5F0C9E2A-7D41_slot_1_mtx"), "sem.5F0C9E2A-7D41_slot_1_mtx");
  // Slash, dot and space become % and two hex digits, so ".." cannot act as a path step and the
  // result stays a single file name.
  EXPECT_EQ(IpcRecordFileName("shm", "a/../b c"), "shm.a%2F%2E%2E%2Fb%20c");
  // The names differ only in their last character, so simply cutting them to the limit would give
  // both the same file.
  const std::string longName(400, 'x');
  const std::string first = IpcRecordFileName("sem", longName + "1");
  const std::string second = IpcRecordFileName("sem", longName + "2");
  EXPECT_LE(first.size(), 200u);
  EXPECT_NE(first, second);
}

}  // namespace
