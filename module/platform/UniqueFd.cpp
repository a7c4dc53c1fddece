/*
 * Destruction goes through Reset, which leaves open a descriptor handed back to itself.
 */
#include "platform/UniqueFd.h"

#include <unistd.h>

UniqueFd::~UniqueFd() { Reset(); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd;
}
