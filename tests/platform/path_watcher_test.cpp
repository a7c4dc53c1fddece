// The watch for a file (a service's socket) whose folders may come later, on real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/PathWatcher.h"
#include "support/Eventually.h"
#include "support/RefusedPathWatchCall.h"
#include "support/TempDirectory.h"

using talmor::test::RefusedPathWatchCall;
using Result = PathWatcher::WaitResult;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kPatienceMs = talmor::test::kPatienceMs;
// How long a wait that nothing should end is given to show that nothing does.
constexpr unsigned kQuietMs = 300;

class PathWatcherTest : public ::testing::Test {
 protected:
  // A service's socket three folders below the test's folder, none of which exists yet.
  std::string Socket() const { return root_ + "/run/pcscd/Chipkartendienst 读卡器/pcscd.comm"; }
  fs::path Folder() const { return fs::path(Socket()).parent_path(); }
  static void Touch(const fs::path& path) { std::ofstream(path).put('\n'); }

  // Waits until the file is there: every wait on the way must end with a change.
  static ::testing::AssertionResult WaitsLeadToTheFile(PathWatcher& watcher) {
    for (int wait = 0; wait < 10 && !watcher.Exists(); ++wait) {
      const Result result = watcher.Wait(kPatienceMs);
      if (result != Result::kChanged) return ::testing::AssertionFailure() << "wait " << wait << " ended otherwise";
    }
    if (!watcher.Exists()) return ::testing::AssertionFailure() << "the file never showed";
    return ::testing::AssertionSuccess();
  }

  talmor::test::TempDirectory dir_{"watch"};
  const std::string root_ = dir_.Path();
};

struct ArrivalCase {
  const char* name;
  std::function<void(const fs::path& socket)> before;   // before Arm
  std::function<void(const fs::path& socket)> arrival;  // after Arm: what brings the file
  friend void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.name; }
};

class PathWatcherArrival : public PathWatcherTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(PathWatcherArrival, EveryWayTheFileComesEndsTheWait) {
  const fs::path socket = Socket();
  GetParam().before(socket);
  PathWatcher watcher(Socket());
  ASSERT_TRUE(watcher.Arm());
  GetParam().arrival(socket);
  EXPECT_TRUE(WaitsLeadToTheFile(watcher));
}

void MakeFolders(const fs::path& socket) { fs::create_directories(socket.parent_path()); }
void MakeSocket(const fs::path& socket) {
  fs::create_directories(socket.parent_path());
  std::ofstream(socket).put('\n');
}
void Nothing(const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(Table, PathWatcherArrival,
                         ::testing::Values(ArrivalCase{"IntoItsFolder", MakeFolders, MakeSocket},
                                           // Every folder on the way is made after the watch began, all at once: the
                                           // watch goes past those that no watch saw come.
                                           ArrivalCase{"FoldersAndFileAfterTheWatch", Nothing, MakeSocket},
                                           ArrivalCase{"MovedIn", MakeFolders,
                                                       [](const fs::path& socket) {
                                                         const fs::path made =
                                                             socket.parent_path().parent_path() / "pcscd.comm.new";
                                                         std::ofstream(made).put('\n');
                                                         fs::rename(made, socket);
                                                       }},
                                           // Left by a service that ended; the next one makes it anew.
                                           ArrivalCase{"MadeAnew", MakeSocket,
                                                       [](const fs::path& socket) {
                                                         fs::remove(socket);
                                                         std::ofstream(socket).put('\n');
                                                       }},
                                           // Made before the service listens, opened to all once it does.
                                           ArrivalCase{"OpenedToAll", MakeSocket,
                                                       [](const fs::path& socket) { chmod(socket.c_str(), 0666); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folders come one at a time, each wait sees the next one, and the last the file.
TEST_F(PathWatcherTest, TheWatchMovesDownOneFolderAtATime) {
  PathWatcher watcher(Socket());
  ASSERT_TRUE(watcher.Arm());
  fs::path made = root_;
  for (const char* step : {"run", "pcscd", "Chipkartendienst 读卡器"}) {
    made /= step;
    fs::create_directory(made);
    EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged) << made;
  }
  Touch(Socket());
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);
  EXPECT_TRUE(watcher.Exists());
}

// The watched folder goes (a service's folder removed when it stops): the watch climbs to
// the folder still there and comes down again as the folders come back.
TEST_F(PathWatcherTest, TheWatchClimbsWhenItsFolderGoes) {
  fs::create_directories(Folder());
  PathWatcher watcher(Socket());
  ASSERT_TRUE(watcher.Arm());
  fs::remove_all(root_ + "/run");
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);
  EXPECT_FALSE(watcher.Exists());
  fs::create_directory(root_ + "/run");
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);
  MakeSocket(Socket());
  EXPECT_TRUE(WaitsLeadToTheFile(watcher));
}

// A folder made while the watch climbed (missing at first, there a moment later): the
// watch comes down to it; where the kernel refuses to watch it, Arm says so rather than
// watch a folder above it, which no event of the file would reach.
TEST_F(PathWatcherTest, AFolderMadeWhileTheWatchClimbedIsWatched) {
  using Call = RefusedPathWatchCall::Call;
  fs::create_directories(Folder());
  {
    RefusedPathWatchCall madeLate(Call::kAddWatch, {ENOENT});
    PathWatcher watcher(Socket());
    ASSERT_TRUE(watcher.Arm());
    Touch(Socket());
    EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);  // seen from the file's own folder only
  }
  RefusedPathWatchCall refusedThen(Call::kAddWatch, {ENOENT, 0, ENOSPC});
  PathWatcher watcher(Socket());
  EXPECT_FALSE(watcher.Arm());
  EXPECT_EQ(refusedThen.Refusals(), 2);
}

// The watched folder goes and the kernel refuses every watch from then on: the wait says
// the watch broke.
TEST_F(PathWatcherTest, AWatchThatCannotFollowItsFolderBreaks) {
  fs::create_directories(Folder());
  PathWatcher watcher(Socket());
  ASSERT_TRUE(watcher.Arm());
  RefusedPathWatchCall refused(RefusedPathWatchCall::Call::kAddWatch);
  fs::remove_all(root_ + "/run");
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kFailed);
  EXPECT_FALSE(watcher.Armed());
}

// What else happens in the watched folders does not end the wait.
TEST_F(PathWatcherTest, OtherNamesLetTheWaitGoOn) {
  fs::create_directories(root_ + "/run");
  PathWatcher watcher(Socket());
  ASSERT_TRUE(watcher.Arm());
  Touch(root_ + "/run/pcscd.pid");
  fs::create_directory(root_ + "/run/user");
  fs::create_directory(root_ + "/pcscd");  // the right name one folder too high
  chmod((root_ + "/run").c_str(), 0700);
  EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);

  fs::create_directories(Folder());
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);  // down to the file's folder
  EXPECT_FALSE(watcher.Exists());
  Touch(Folder() / "pcscd.comm.lock");
  Touch(Folder() / "pcscd.com");
  EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);
  Touch(Socket());
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);
}

// Wake ends a wait of another thread, and one that had not begun when it came; a wait
// after that sleeps again.
TEST_F(PathWatcherTest, WakeEndsTheWaitWhenEverItComes) {
  PathWatcher watcher(Socket());
  ASSERT_TRUE(watcher.Arm());
  watcher.Wake();
  EXPECT_EQ(watcher.Wait(PathWatcher::kForever), Result::kWoken);
  EXPECT_EQ(watcher.Wait(kQuietMs), Result::kTimedOut);

  auto waiting = std::async(std::launch::async, [&] { return watcher.Wait(PathWatcher::kForever); });
  usleep(50000);
  watcher.Wake();
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Result::kWoken);
}

TEST_F(PathWatcherTest, OnlyAnAbsolutePathToAFileIsWatched) {
  for (const char* path : {"", "/", "pcscd.comm", "run/pcscd/pcscd.comm", "/run/pcscd/"}) {
    PathWatcher watcher(path);
    EXPECT_FALSE(watcher.Arm()) << path;
    EXPECT_EQ(watcher.Wait(0), Result::kFailed) << path;
  }
  // A file straight in the root, and doubled slashes, are fine.
  EXPECT_TRUE(PathWatcher("/talmor-test-socket").Arm());
  PathWatcher doubled(root_ + "//run///pcscd.comm");
  ASSERT_TRUE(doubled.Arm());
  MakeSocket(root_ + "/run/pcscd.comm");
  EXPECT_TRUE(WaitsLeadToTheFile(doubled));
}

class PathWatcherRefused : public PathWatcherTest, public ::testing::WithParamInterface<RefusedPathWatchCall::Call> {};

// Where the system cannot watch, Arm says so; a wait that breaks says so and leaves the
// watcher disarmed, ready to be armed again.
TEST_P(PathWatcherRefused, AWatchTheSystemRefusesIsReported) {
  using Call = RefusedPathWatchCall::Call;
  const Call call = GetParam();
  std::optional<RefusedPathWatchCall> refused(call);
  PathWatcher watcher(Socket());
  if (call == Call::kInotifyInit || call == Call::kEventFd || call == Call::kAddWatch) {
    EXPECT_FALSE(watcher.Arm());
    EXPECT_FALSE(watcher.Armed());
    EXPECT_GE(refused->Refusals(), 1);
    refused.reset();
    // eventfd is made with the watcher: without it this one never watches.
    EXPECT_EQ(watcher.Arm(), call != Call::kEventFd);
    return;
  }
  ASSERT_TRUE(watcher.Arm());
  MakeSocket(Socket());  // something to read
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kFailed);
  EXPECT_FALSE(watcher.Armed());
  EXPECT_GE(refused->Refusals(), 1);
  refused.reset();
  ASSERT_TRUE(watcher.Arm());
  fs::remove(Socket());
  Touch(Socket());
  EXPECT_EQ(watcher.Wait(kPatienceMs), Result::kChanged);
}

INSTANTIATE_TEST_SUITE_P(Table, PathWatcherRefused, ::testing::ValuesIn(RefusedPathWatchCall::kEveryCall),
                         [](const auto& info) { return std::string(RefusedPathWatchCall::Name(info.param)); });

}  // namespace
