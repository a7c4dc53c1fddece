#pragma once

// Owns one file descriptor and closes it when it goes or is replaced.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes fd in its place; -1 holds none.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};
