/*
 * Creates a system account with useradd, runs test code under it in a child process, and deletes
 * it again with userdel. made_ is set only once the account's ids have been read back, so the
 * destructor leaves the system alone when the constructor stopped early.
 */
#include "support/SecondUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace talmor::test {

SecondUser::SecondUser() : name_("talmor-other-" + std::to_string(getpid())) {
  if (geteuid() != 0) return;
  // The account files are locked while another useradd or userdel runs: try again.
  const bool added = Eventually([&] {
    return RunProgram({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}) ||
           getpwnam(name_.c_str()) != nullptr;
  });
  const passwd* entry = added ? getpwnam(name_.c_str()) : nullptr;
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  made_ = true;
}

SecondUser::~SecondUser() {
  if (!made_) return;
  Eventually([&] { return RunProgram({"userdel", name_}) || getpwnam(name_.c_str()) == nullptr; });
}

int SecondUser::Run(const std::function<int()>& body) const {
  ChildProcess child([&] {
    // The groups and the gid go first: setuid gives up the root rights that the other two calls
    // need.
    if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) return 99;
    return body();
  });
  return child.Wait();
}

}  // namespace talmor::test
