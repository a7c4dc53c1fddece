#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace talmor::test {

// Another local Unix user, made for one test and removed after it: what a user who
// shares the machine can do, done by a real process of that user. Needs root; Ok() is
// false otherwise (the test then skips).
class SecondUser {
 public:
  SecondUser();
  ~SecondUser();
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;

  bool Ok() const { return made_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::string& Name() const { return name_; }
  // Runs body in a child process that has become this user; its exit code (99 when the
  // child could not change user).
  int Run(const std::function<int()>& body) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace talmor::test
