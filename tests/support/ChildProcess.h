#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace talmor::test {

// A real second process: forks, runs body in the child and exits with its result.
// The parent can wait for it or kill it. Children never return into the test runner.
class ChildProcess {
 public:
  explicit ChildProcess(std::function<int()> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status of the child (or 128 + signal); waits for it.
  int Wait();
  // The same, waiting at most timeoutMs: -1 when the child still runs by then.
  int WaitWithin(int timeoutMs);
  void Kill();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a program (found on PATH when argv[0] has no slash) without a shell and waits for
// it; true when it exits with 0.
bool RunProgram(std::vector<std::string> argv);

// A pipe the two sides of a fork use to step each other along.
class Signal {
 public:
  Signal();
  ~Signal();
  void Raise();
  // False when nothing arrived within timeoutMs.
  bool WaitFor(int timeoutMs);

 private:
  int fds_[2];
};

}  // namespace talmor::test
