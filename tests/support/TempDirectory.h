#pragma once

#include <string>

namespace talmor::test {

// A directory of its own in the shared temporary folder, made with mkdtemp so that no
// other test and no other run of the suite beside this one meets it (process ids repeat
// across the PID namespaces of parallel runs), and removed with all it holds when the
// object goes.
class TempDirectory {
 public:
  // tag: a readable part of the name. Throws when no directory can be made.
  explicit TempDirectory(const std::string& tag);
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& Path() const { return path_; }
  // The path of a file in the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace talmor::test
