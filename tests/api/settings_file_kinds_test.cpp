// The settings file is read only when it is a regular file: a FIFO nobody writes to, a
// link to an endless device, a directory or a socket in its place is refused with a line
// that names what it is, and C_Initialize goes on without waiting for it.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/Settings.h"
#include "platform/StdStreamCapture.h"
#include "support/ChildProcess.h"

namespace talmor::test {
namespace {

namespace fs = std::filesystem;

class SettingsFileKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talmor_settings_kinds_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    real_ = dir_ + "/talmor.conf";
    std::ofstream(real_) << "[token]\ninitial_user_pin = 31323334\n[usb]\nvendor_id = 0x2F4E\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string real_;
};

void MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST_F(SettingsFileKinds, OnlyARegularFileIsReadAndNothingWaits) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path the module is given
    bool read;
    const char* refusal;  // what the line on standard error says, "" for none
  };
  const Case cases[] = {
      {"regular file", [&] { return real_; }, true, ""},
      {"link to a regular file",
       [&] {
         fs::create_symlink(real_, dir_ + "/linked.conf");
         return dir_ + "/linked.conf";
       },
       true, ""},
      {"FIFO without a writer",
       [&] {
         mkfifo((dir_ + "/fifo.conf").c_str(), 0600);
         return dir_ + "/fifo.conf";
       },
       false, "is a FIFO, refused"},
      {"link to /dev/zero",
       [&] {
         fs::create_symlink("/dev/zero", dir_ + "/zero.conf");
         return dir_ + "/zero.conf";
       },
       false, "is a character device, refused"},
      {"/dev/null", [] { return std::string("/dev/null"); }, false, "is a character device, refused"},
      {"directory",
       [&] {
         fs::create_directory(dir_ + "/dir.conf");
         return dir_ + "/dir.conf";
       },
       false, "is a directory, refused"},
      {"socket",
       [&] {
         MakeSocket(dir_ + "/socket.conf");
         return dir_ + "/socket.conf";
       },
       false, "is a socket, refused"},
      {"file of two megabytes",
       [&] {
         std::ofstream big(dir_ + "/big.conf");
         big << "[usb]\nvendor_id = 0x2F4E\n" << std::string(2 << 20, '#');
         return dir_ + "/big.conf";
       },
       false, "is larger than 1048576 bytes, refused"},
      {"missing file", [&] { return dir_ + "/absent.conf"; }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    // A process of its own: the module's settings and its C_Initialize are per process.
    ChildProcess application([&]() -> int {
      StdStreamCapture standardError(2);
      Settings::UseFile(path);
      if (Settings::Module().Get("usb", "vendor_id").has_value() != c.read) return 1;
      const std::string said = standardError.Text();
      if (*c.refusal != '\0' && said.find(path + " " + c.refusal) == std::string::npos) return 2;
      if (*c.refusal == '\0' && said.find("refused") != std::string::npos) return 3;
      if (C_Initialize(nullptr) != CKR_OK) return 4;
      return C_Finalize(nullptr) == CKR_OK ? 0 : 5;
    });
    // A hung open would end in the test's time limit, not here.
    EXPECT_EQ(application.Wait(), 0);
  }
}

}  // namespace
}  // namespace talmor::test
