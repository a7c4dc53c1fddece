/*
 * Runs a function in a forked child or a program in a spawned one, and turns the way it ended into
 * a single number or a bool. A child's result is collected once and kept in status_, so that later
 * waits, Kill and the destructor go by the stored result and leave a pid that was already reaped
 * alone. A Signal has to be made before the fork, so that both processes hold the ends of its
 * pipe.
 */
#include "support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cstdio>

extern char** environ;

namespace talmor::test {

ChildProcess::ChildProcess(std::function<int()> body) {
  // Output still buffered here would be copied into the child and written a second time by the
  // child's own flush.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    std::fflush(nullptr);
    // Leaves without the exit handlers and static destructors that the child inherited from the
    // test runner.
    _exit(rc);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ < 0) {
    Kill();
    Wait();
  }
}

int ChildProcess::Wait() {
  if (status_ >= 0 || pid_ <= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0) {
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

int ChildProcess::WaitWithin(int timeoutMs) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  for (int waited = 0;; waited += 10) {
    int raw = 0;
    const pid_t ended = waitpid(pid_, &raw, WNOHANG);
    if (ended == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Tested after the look, so a timeout of 0 still looks once; 25 ms gives looks at about 0, 10,
    // 20 and 30 ms, then -1.
    if (waited >= timeoutMs) return -1;
    usleep(10000);
  }
}

void ChildProcess::Kill() {
  if (pid_ > 0 && status_ < 0) kill(pid_, SIGKILL);
}

bool RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Signal::Signal() {
  if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

Signal::~Signal() {
  close(fds_[0]);
  close(fds_[1]);
}

void Signal::Raise() {
  const char byte = 1;
  (void)!write(fds_[1], &byte, 1);
}

bool Signal::WaitFor(int timeoutMs) {
  pollfd p{fds_[0], POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  return read(fds_[0], &byte, 1) == 1;
}

}  // namespace talmor::test
