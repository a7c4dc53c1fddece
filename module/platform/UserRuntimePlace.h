#pragma once

#include <string>

// The one private runtime place of the user that this process runs as: the directory of
// PrivateFifoDirectory under the build's FIFO root, chosen from the effective uid and the
// file system alone (/run/user/<uid> when it is the user's own 0700 directory), so every
// process of the user, whatever its environment, makes the same choice. It holds the
// FIFOs, the helper pipes and the records of the System V objects.
class UserRuntimePlace {
 public:
  // "/run/user/<euid>": the directory the system makes for the user at login.
  static std::string RuntimeDirectoryOfUser();
  // A descriptor of the place, opened on first use (again after the effective user
  // changed) and kept for the process's life; -1 when no private place can be had.
  static int Descriptor();
};
