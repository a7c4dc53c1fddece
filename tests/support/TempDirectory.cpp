/*
 * Makes a uniquely named directory under /tmp and deletes it with its contents at destruction.
 */
#include "support/TempDirectory.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace talmor::test {

TempDirectory::TempDirectory(const std::string& tag) {
  const std::string pattern = "/tmp/talmor-" + tag + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = name.data();
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace talmor::test
