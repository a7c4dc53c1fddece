#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace talmor::test {

// Sends everything written to one of the process's standard streams (1 or 2) into a
// temporary file while it lives; Text() flushes and returns what arrived so far.
class StdStreamCapture {
 public:
  explicit StdStreamCapture(int fd) : fd_(fd), stream_(fd == 1 ? stdout : stderr) {
    char path[] = "/tmp/talmor_capture_XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    std::fflush(stream_);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~StdStreamCapture() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
  }
  StdStreamCapture(const StdStreamCapture&) = delete;
  StdStreamCapture& operator=(const StdStreamCapture&) = delete;

  std::string Text() const {
    std::fflush(stream_);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  FILE* stream_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace talmor::test
