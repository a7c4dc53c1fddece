#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "tokensim/HexCodec.h"

namespace talmor::test {

// A settings file of the test's own with the first family's transport key, made the
// module's settings for the life of the object. The file is removed afterwards and the
// module goes back to the build's settings.
class Token5815Settings {
 public:
  explicit Token5815Settings(const std::vector<unsigned char>& transportKey, bool withKey = true) {
    char path[] = "/tmp/talmor-token5815-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a settings file");
    close(fd);
    path_ = path;
    std::ofstream out(path_);
    out << "[token5815]\n";
    if (withKey) out << "transport_key = " << tokensim::HexCodec::Encode(transportKey) << "\n";
    // The vendor id the tests' simulated USB bus gives its tokens.
    out << "[usb]\nvendor_id = 0x3B5D\n";
    out.close();
    Settings::UseFile(path_);
  }
  ~Token5815Settings() {
    std::remove(path_.c_str());
    Settings::UseFile(DefaultPath());
  }
  Token5815Settings(const Token5815Settings&) = delete;
  Token5815Settings& operator=(const Token5815Settings&) = delete;

  const std::string& Path() const { return path_; }

 private:
  static std::string DefaultPath() { return std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf"; }

  std::string path_;
};

}  // namespace talmor::test
