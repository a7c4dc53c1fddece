/*
 * Fills a buffer from the Linux getrandom call, looping because one call may deliver fewer bytes
 * than asked.
 */
#include "crypto/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>

int genrate_random_bytes(unsigned char* buffer, int len) {
  if (buffer == nullptr || len <= 0) return 0;
  int filled = 0;
  while (filled < len) {
    const ssize_t got = getrandom(buffer + filled, static_cast<size_t>(len - filled), 0);
    if (got < 0) {
      // A signal interrupted the call; ask again for the same bytes.
      if (errno == EINTR) continue;
      return 0;
    }
    filled += static_cast<int>(got);
  }
  return len;
}
