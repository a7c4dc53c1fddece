// Where one user's FIFOs live: the runtime directory when it is the user's own private
// one, else a directory of the user's own under the shared root, walking past names that
// someone else took; and the FIFOs in it, never taken from anyone else or through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/PrivateFifoDirectory.h"

namespace {

namespace fs = std::filesystem;

// Any id but the test's own does here: the fixture runs as root alone, so a directory handed to
// this id belongs to someone else.
constexpr uid_t kNobody = 65534;

// Each test gets a fresh directory of its own, and everything it plants lies under it. The shared
// root is only named here, not made, so where a case plants nothing there Open has to make it.
class PrivateFifoDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with top_ empty.
    if (geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
    char pattern[] = "/tmp/talmor-fifodir-XXXXXX";
    // mkdtemp writes the final name into pattern, so top_ is taken from it only after success.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    root_ = top_ + "/shared";
    uid_ = std::to_string(geteuid());
  }
  void TearDown() override {
    std::error_code ignored;
    // Empty after a skip or a failed mkdtemp: there is nothing to remove then.
    if (!top_.empty()) fs::remove_all(top_, ignored);
  }

  // A directory of mode, handed to owner.
  std::string Dir(const std::string& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    // The mode is set apart from the making because the umask would trim it there, and because the
    // directory may exist already.
    chmod(path.c_str(), mode);
    // A group of -1 leaves the group as it is.
    EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }

  std::string top_, root_, uid_;
};

struct RuntimeCase {
  const char* name;
  // Called when the case's turn comes, not when the table is built; it returns the path handed to
  // Open.
  std::function<std::string()> make;  // the runtime directory
  bool used;
};

TEST_F(PrivateFifoDirectoryTest, TheRuntimeDirectoryIsUsedOnlyWhenItIsTheUsersPrivateDirectory) {
  const uid_t me = geteuid();
  const RuntimeCase cases[] = {
      {"none", [] { return std::string(); }, false},
      {"private", [&] { return Dir(top_ + "/run1", 0700, me); }, true},
      {"private, with a trailing slash", [&] { return Dir(top_ + "/run2", 0700, me) + "/"; },
       true},
      {"open to others", [&] { return Dir(top_ + "/run3", 0755, me); }, false},
      {"another user's", [&] { return Dir(top_ + "/run4", 0700, kNobody); }, false},
      {"a link to a private one",
       [&] {
         // The target alone would pass, as "private" does, so the link is the only reason for a
         // refusal.
         Dir(top_ + "/run5", 0700, me);
         fs::create_directory_symlink(top_ + "/run5", top_ + "/run5link");
         return top_ + "/run5link";
       },
       false},
      {"relative", [] { return std::string("run"); }, false},
      {"missing", [&] { return top_ + "/nothing"; }, false},
  };
  for (const RuntimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = c.make();
    PrivateFifoDirectory dir;
    ASSERT_EQ(dir.Open(root_ + "/", runtime), 0u);
    std::string expected = root_ + "/" + uid_ + "/";
    // The trailing slash is dropped before joining, so run2/ gives run2/<name>/ with single
    // slashes. back() needs a runtime that is not empty, which holds for the cases marked used.
    if (c.used) expected = (runtime.back() == '/' ? runtime.substr(0, runtime.size() - 1) : runtime) + "/" +
                            PrivateFifoDirectory::NameInRuntimeDirectory(root_) + "/";
    EXPECT_EQ(dir.Path(), expected);
    struct stat info{};
    ASSERT_EQ(lstat(dir.Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, me);
    fs::remove_all(root_);
  }
}

struct WalkCase {
  const char* name;
  std::function<void()> prepare;  // what the shared root holds before
  // Only the suffix after the user id: for id 0, "" stands for 0 and ".1" for 0.1.
  const char* expected;                                     // the name chosen; null: none can be had
};

TEST_F(PrivateFifoDirectoryTest, UnderTheSharedRootTheFirstDirectoryOfOursIsTakenElseTheFirstFreeName) {
  const uid_t me = geteuid();
  auto at = [&](const std::string& suffix) { return root_ + "/" + uid_ + suffix; };
  const WalkCase cases[] = {
      {"nothing there", [] {}, ""},
      {"ours, open to others", [&] { Dir(at(""), 0755, me); }, ""},
      {"another user's", [&] { Dir(at(""), 0777, kNobody); }, ".1"},
      {"a link to a directory of ours",
       [&] {
         Dir(top_ + "/target", 0700, me);
         fs::create_directories(root_);
         fs::create_directory_symlink(top_ + "/target", at(""));
       },
       ".1"},
      {"a file", [&] { fs::create_directories(root_); std::ofstream(at("")) << "x"; }, ".1"},
      {"two taken, then ours",
       [&] {
         Dir(at(""), 0777, kNobody);
         Dir(at(".1"), 0777, kNobody);
         Dir(at(".2"), 0700, me);
       },
       ".2"},
      {"ours further on than a free name",
       [&] {
         // The names .1 and .2 are free here, yet .3 is expected: the whole row is searched for a
         // directory of ours before a free name is used.
         Dir(at(""), 0777, kNobody);
         Dir(at(".3"), 0700, me);
       },
       ".3"},
      {"every name taken",
       [&] {
         // The bare id counts as the first candidate, so the last suffix is kCandidates - 1.
         for (int i = 0; i < PrivateFifoDirectory::kCandidates; ++i) Dir(at(i == 0 ? "" : "." + std::to_string(i)), 0777, kNobody);
       },
       nullptr},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    PrivateFifoDirectory dir;
    if (c.expected == nullptr) {
      EXPECT_EQ(dir.Open(root_, ""), 5u);
      EXPECT_FALSE(dir.IsOpen());
    } else {
      ASSERT_EQ(dir.Open(root_, ""), 0u);
      EXPECT_EQ(dir.Path(), at(c.expected) + "/");
      struct stat info{};
      ASSERT_EQ(lstat(dir.Path().c_str(), &info), 0);
      // This holds for the directory planted with 0755 as well: Open narrows one of ours that was
      // open to others.
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(info.st_uid, me);
    }
    // Nothing was made in what belongs to someone else or behind the link.
    if (fs::exists(top_ + "/target")) {
      EXPECT_TRUE(fs::is_empty(top_ + "/target"));
    }
    fs::remove_all(root_);
    // Removing the root takes away the link but not what it points to, so the target goes
    // separately.
    fs::remove_all(top_ + "/target");
  }
}

TEST_F(PrivateFifoDirectoryTest, FifosAreOursOrRefused) {
  PrivateFifoDirectory dir;
  ASSERT_EQ(dir.Open(root_, ""), 0u);
  const std::string path = dir.Path();
  // Lies outside the opened directory, as the target of the planted link.
  ASSERT_EQ(mkfifo((top_ + "/elsewhere").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;  // what holds the name before
    bool ours;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, true},
      {"a FIFO of ours", [](const std::string& at) { mkfifo(at.c_str(), 0600); }, true},
      {"another user's FIFO",
       [](const std::string& at) {
         mkfifo(at.c_str(), 0666);
         (void)!chown(at.c_str(), kNobody, static_cast<gid_t>(-1));
       },
       false},
      {"a link to a FIFO of ours", [&](const std::string& at) { (void)!symlink((top_ + "/elsewhere").c_str(), at.c_str()); },
       false},
      {"a file", [](const std::string& at) { std::ofstream(at) << "x"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(path + "pipe");
    EXPECT_EQ(dir.MakeFifo("pipe"), c.ours);
    // Without O_NONBLOCK, opening a FIFO for reading would block until a writer came, and there is
    // none.
    const int fd = dir.OpenFifo("pipe", O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(fd >= 0, c.ours);
    if (fd >= 0) close(fd);
    // Whatever holds the name is removed, ours or not, which also clears it for the next case.
    dir.Remove("pipe");
    // symlink_status looks at the name itself, so a link left behind would be seen even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + "pipe")));
  }
  // Removing the planted link must not have reached the FIFO behind it.
  EXPECT_TRUE(fs::exists(top_ + "/elsewhere"));
}

}  // namespace

// Needs no root, hence no fixture. The whole path goes into the name, so two trees that differ
// only in a middle folder, ipc and codes here, stay apart.
TEST(PrivateFifoDirectoryName, InARuntimeDirectoryEachRootHasADirectoryOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/trestle_fifo/", "tmp_trestle_fifo"},
      {"/tmp/trestle_fifo", "tmp_trestle_fifo"},
      {"/work/wt/ipc/build-test/fifo/", "work_wt_ipc_build-test_fifo"},
      {"/work/wt/codes/build-test/fifo/", "work_wt_codes_build-test_fifo"},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(PrivateFifoDirectory::NameInRuntimeDirectory(root), name) << root;
  // Uncut, the name would have 313 characters: 300, an underscore, and the 12 of build-a_fifo.
  const std::string deep = "/" + std::string(300, 'd') + "/build-a/fifo/";
  const std::string kept = PrivateFifoDirectory::NameInRuntimeDirectory(deep);
  EXPECT_LE(kept.size(), 200u);
  EXPECT_EQ(kept.substr(kept.size() - 12), "build-a_fifo") << "the end, where builds differ, is kept";
}
