#include "platform/ProcessNotifyChannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/ByteUtils.h"

namespace {

// A frame arrives whole (one write of at most 2052 bytes is atomic on a FIFO); what is
// still missing after this long is not coming.
constexpr int kFrameRestMs = 200;
// How long a sender waits for room in a receiver's FIFO that is full.
constexpr int kFullFifoWaitMs = 2000;

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// A receiver that has just gone away makes the write fail with EPIPE; the SIGPIPE that
// comes with it is blocked and taken here (unless one was pending already).
bool ProcessNotifyChannel::WriteFrame(int fd, const uint8_t* frame, size_t length) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  const int64_t deadline = MonotonicMs() + kFullFifoWaitMs;
  bool ok = false;
  bool brokenPipe = false;
  for (;;) {
    const ssize_t written = write(fd, frame, length);
    if (written == static_cast<ssize_t>(length)) {
      ok = true;
      break;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      continue;
    }
    brokenPipe = written < 0 && errno == EPIPE;
    break;
  }
  if (brokenPipe && !wasPending) {
    const timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

ProcessNotifyChannel::ProcessNotifyChannel() : pid_(getpid()) {}

ProcessNotifyChannel::~ProcessNotifyChannel() {
  Unregister(0);
  Close();
}

std::string ProcessNotifyChannel::FifoName(pid_t pid) const {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(pid));
  return name_ + suffix;
}

unsigned long ProcessNotifyChannel::Open(const char* name) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return kIpcBadName;
  if (registry_ != nullptr) return name_ == name ? kIpcOk : kIpcExists;
  const unsigned long dir = fifoDir_.Open(fifoRoot_, runtimeDir_);
  if (dir != kIpcOk) return dir;
  // A registry removed by the last process while we waited for its lock is made anew.
  unsigned long rc = OpenRegistry(name);
  if (rc != kIpcOk) rc = OpenRegistry(name);
  if (rc != kIpcOk) {
    fifoDir_.Close();
    return rc;
  }
  name_ = name;
  return kIpcOk;
}

unsigned long ProcessNotifyChannel::OpenRegistry(const std::string& name) {
  unsigned long rc = registryLock_.OpenOrCreate(name + "_mtx");
  if (rc != kIpcOk) return rc;
  {
    ScopedLock<CProcessMutex> held(registryLock_);
    if (held.Result() != kIpcOk) {
      registryLock_.Close();
      return held.Result();
    }
    const std::string segment = name + "_shm";
    rc = registrySegment_.Open(segment);
    if (rc != kIpcOk) {
      rc = registrySegment_.Create(segment, kRegistrySize);
      if (rc == kIpcOk) {
        std::memset(registrySegment_.GetAddress(), 0, kRegistrySize);
      } else if (rc == kIpcExists) {
        rc = registrySegment_.Open(segment);
      }
    }
    if (rc == kIpcOk && registrySegment_.GetSize() < kRegistrySize) {
      registrySegment_.Detach();
      rc = kIpcBadName;
    }
    if (rc == kIpcOk) registry_ = static_cast<uint8_t*>(registrySegment_.GetAddress());
  }
  if (rc != kIpcOk) registryLock_.Close();
  return rc;
}

void ProcessNotifyChannel::SetCallback(Callback callback, void* user) {
  {
    std::lock_guard<std::mutex> hold(callbackLock_);
    callback_ = callback;
    callbackUser_ = user;
  }
  // The listener hands over what it kept; the callback always runs on its thread.
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "c", 1);
}

uint32_t ProcessNotifyChannel::RegistryCount() const {
  const uint32_t count = GetLEUInt32(registry_ + kCountOffset);
  return count > kMaxRegistrations ? kMaxRegistrations : count;
}

pid_t ProcessNotifyChannel::RegistryPid(uint32_t index) const {
  return GetLEInt32(registry_ + kPidsOffset + 4 * index);
}

void ProcessNotifyChannel::RemoveRegistrationAt(uint32_t index) {
  const uint32_t count = RegistryCount();
  if (index >= count) return;
  uint8_t* entry = registry_ + kPidsOffset + 4 * index;
  std::memmove(entry, entry + 4, 4 * (count - index - 1));
  PutLEUInt32(registry_ + kPidsOffset + 4 * (count - 1), 0);
  PutLEUInt32(registry_ + kCountOffset, count - 1);
}

bool ProcessNotifyChannel::RemoveRegistration(pid_t pid) {
  const uint32_t count = RegistryCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (RegistryPid(i) == pid) {
      RemoveRegistrationAt(i);
      return true;
    }
  }
  return false;
}

void ProcessNotifyChannel::ForgetDeadProcess(uint32_t index, pid_t pid) {
  fifoDir_.Remove(FifoName(pid));
  RemoveRegistrationAt(index);
}

unsigned long ProcessNotifyChannel::Start() {
  if (registered_) return kIpcExists;
  if (registry_ == nullptr) return kIpcNotOpen;
  ScopedLock<CProcessMutex> held(registryLock_);
  if (held.Result() != kIpcOk) return held.Result();
  const uint32_t count = RegistryCount();
  if (count >= kMaxRegistrations) return 6;

  // A FIFO under our pid can only be left over from a process that had it before us.
  const std::string fifo = FifoName(pid_);
  fifoDir_.Remove(fifo);
  if (!fifoDir_.MakeFifo(fifo)) return kIpcSystemError;
  // Read and write: the FIFO always has a writer, so the listener never sees an end of
  // file between senders and keeps one descriptor for its whole life.
  const int fd = fifoDir_.OpenFifo(fifo, O_RDWR | O_NONBLOCK);
  if (fd < 0 || pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (fd >= 0) close(fd);
    fifoDir_.Remove(fifo);
    return kIpcSystemError;
  }
  listenFd_ = fd;
  stop_ = false;
  listenerEnded_ = false;
  if (listener_.Start(ListenerMain, WakeListener, this) != 0) {
    CloseFifo();
    fifoDir_.Remove(fifo);
    return kIpcSystemError;
  }
  listener_.WaitStarted();
  PutLEUInt32(registry_ + kPidsOffset + 4 * count, static_cast<uint32_t>(pid_));
  PutLEUInt32(registry_ + kCountOffset, count + 1);
  registered_ = true;
  return kIpcOk;
}

unsigned long ProcessNotifyChannel::Send(pid_t pid, const void* data, size_t length) {
  if (data == nullptr || length == 0 || length > kMaxFrameData || pid == pid_) return kIpcBadName;
  if (registry_ == nullptr) return kIpcNotOpen;
  ScopedLock<CProcessMutex> held(registryLock_);
  if (held.Result() != kIpcOk) return held.Result();
  uint8_t frame[4 + kMaxFrameData];
  PutLEUInt32(frame, static_cast<uint32_t>(length));
  std::memcpy(frame + 4, data, length);
  // Downwards, so that dropping the entry being visited leaves the rest of the walk valid.
  for (int64_t i = int64_t(RegistryCount()) - 1; i >= 0; --i) {
    const pid_t target = RegistryPid(static_cast<uint32_t>(i));
    if (target == pid_ || (pid != 0 && target != pid)) continue;
    Deliver(target, static_cast<uint32_t>(i), frame, length + 4);
    if (pid != 0) break;
  }
  return kIpcOk;
}

void ProcessNotifyChannel::Deliver(pid_t pid, uint32_t index, const uint8_t* frame, size_t frameLength) {
  // A live process keeps its FIFO open from registration to withdrawal, so an open that
  // fails means the process is gone, or alive without its listener (then it is skipped).
  const int fd = pid > 0 ? fifoDir_.OpenFifo(FifoName(pid), O_WRONLY | O_NONBLOCK) : -1;
  if (fd < 0) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) ForgetDeadProcess(index, pid);
    return;
  }
  WriteFrame(fd, frame, frameLength);
  close(fd);
}

unsigned long ProcessNotifyChannel::CountLive(unsigned long* count) {
  if (count == nullptr) return kIpcBadName;
  *count = 0;
  if (registry_ == nullptr) return kIpcNotOpen;
  ScopedLock<CProcessMutex> held(registryLock_);
  if (held.Result() != kIpcOk) return held.Result();
  for (int64_t i = int64_t(RegistryCount()) - 1; i >= 0; --i) {
    const uint32_t index = static_cast<uint32_t>(i);
    const pid_t pid = RegistryPid(index);
    if (pid == pid_) {
      // Our pid registered while we are not: left by an earlier process with our pid.
      if (!registered_) RemoveRegistrationAt(index);
      continue;
    }
    // Liveness is the process's, not its FIFO's: one that has no reader right now may
    // still be alive.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
      ForgetDeadProcess(index, pid);
      continue;
    }
    ++*count;
  }
  if (*count == 0) RemoveStaleFifos();
  return kIpcOk;
}

// Unlinks the FIFOs that processes of this channel left behind (names N_%08lx), except
// our own. unlink never follows a link.
void ProcessNotifyChannel::RemoveStaleFifos() {
  const int fd = dup(fifoDir_.Fd());
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  const std::string prefix = name_ + "_";
  const std::string own = registered_ ? FifoName(pid_) : std::string();
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.size() != prefix.size() + 8 || file.compare(0, prefix.size(), prefix) != 0 || file == own) continue;
    fifoDir_.Remove(file);
  }
  closedir(dir);
}

unsigned long ProcessNotifyChannel::GetCount(unsigned long* count) {
  if (count == nullptr) return kIpcBadName;
  if (registry_ == nullptr) return kIpcNotOpen;
  ScopedLock<CProcessMutex> held(registryLock_);
  if (held.Result() != kIpcOk) return held.Result();
  *count = RegistryCount();
  return kIpcOk;
}

unsigned long ProcessNotifyChannel::Unregister(pid_t pid) {
  if (pid == 0 && !registered_) return kIpcOk;
  if (registry_ == nullptr) return kIpcNotOpen;
  {
    ScopedLock<CProcessMutex> held(registryLock_);
    if (held.Result() != kIpcOk) return held.Result();
    RemoveRegistration(pid == 0 ? pid_ : pid);
  }
  if (pid != 0) return kIpcOk;
  // The listener is stopped without the registry lock: its callback may be sending.
  StopListener();
  CloseFifo();
  fifoDir_.Remove(FifoName(pid_));
  registered_ = false;
  return kIpcOk;
}

unsigned long ProcessNotifyChannel::Close() {
  StopListener();
  CloseFifo();
  if (registered_) {
    fifoDir_.Remove(FifoName(pid_));
    registered_ = false;
  }
  if (registry_ != nullptr) {
    bool removed = false;
    {
      ScopedLock<CProcessMutex> held(registryLock_);
      if (held.Result() == kIpcOk && RegistryCount() == 0) {
        registrySegment_.Remove();
        held.Forget();  // the set goes, and its lock with it
        registryLock_.Destroy();  // also wakes anyone waiting for it
        removed = true;
      }
    }
    if (!removed) {
      registrySegment_.Detach();
      registryLock_.Close();
    }
    registry_ = nullptr;
  }
  fifoDir_.Close();
  name_.clear();
  return kIpcOk;
}

void ProcessNotifyChannel::StopListener() {
  WakeListener(this);
  listener_.Join();
}

bool ProcessNotifyChannel::StopListenerWithin(unsigned ms) {
  WakeListener(this);
  return listener_.JoinWithin(ms);
}

void ProcessNotifyChannel::CloseFifo() {
  for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void* ProcessNotifyChannel::ListenerMain(void* arg) {
  auto* start = static_cast<ThreadStartArg*>(arg);
  auto* self = static_cast<ProcessNotifyChannel*>(start->userValue);
  start->thread->MarkStarted();
  self->ListenLoop();
  self->listenerEnded_ = true;
  start->thread->MarkFinished(0);
  return nullptr;
}

bool ProcessNotifyChannel::WakeListener(void* user) {
  auto* self = static_cast<ProcessNotifyChannel*>(user);
  self->stop_ = true;
  if (self->wakeFds_[1] >= 0) (void)!write(self->wakeFds_[1], "x", 1);
  return true;
}

void ProcessNotifyChannel::ListenLoop() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop_) return;
    if (fds[1].revents != 0) {
      char drained[16];
      while (read(wakeFds_[0], drained, sizeof drained) > 0) {
      }
      if (stop_) return;
      Dispatch(nullptr, 0);  // the callback has been set: the kept frames
    }
    if (fds[0].revents & POLLIN) {
      ReadFrame();
    } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
      return;
    }
  }
}

void ProcessNotifyChannel::ReadFrame() {
  uint8_t head[4];
  const ssize_t got = read(listenFd_, head, sizeof head);
  if (got <= 0) return;  // woken without data
  if (got < 4 && !ReadExact(head + got, 4 - got)) {
    ++dropped_;
    return;
  }
  const uint32_t length = GetLEUInt32(head);
  if (length == 0 || length > kMaxFrameData) {
    // Not a frame any sender of ours writes: nothing after it can be trusted to line up.
    ++dropped_;
    DrainAvailable();
    return;
  }
  uint8_t buffer[kMaxFrameData];
  if (!ReadExact(buffer, length)) {
    ++dropped_;
    return;
  }
  Dispatch(buffer, length);
}

// Hands a frame (or, with none, only the kept ones) to the callback, the kept frames
// first; without a callback the frame is kept for it.
void ProcessNotifyChannel::Dispatch(const uint8_t* data, size_t length) {
  Callback callback;
  void* user;
  // Nothing is allocated when no frame was kept: the listener wakes once as soon as the
  // callback is set, and a process that forks at that moment must not copy an allocator
  // lock that this thread holds.
  std::vector<std::vector<uint8_t>> kept;
  {
    std::lock_guard<std::mutex> hold(callbackLock_);
    if (callback_ == nullptr) {
      if (data == nullptr) return;
      if (held_.size() < kMaxHeldFrames) {
        held_.emplace_back(data, data + length);
      } else {
        ++dropped_;
      }
      return;
    }
    callback = callback_;
    user = callbackUser_;
    kept.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    held_.clear();
  }
  for (const std::vector<uint8_t>& frame : kept) callback(user, frame.data(), frame.size());
  if (data != nullptr) callback(user, data, length);
}

bool ProcessNotifyChannel::ReadExact(uint8_t* out, size_t length) {
  size_t have = 0;
  while (have < length) {
    const ssize_t got = read(listenFd_, out + have, length - have);
    if (got > 0) {
      have += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return false;
    pollfd rest{listenFd_, POLLIN, 0};
    const int ready = poll(&rest, 1, kFrameRestMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || stop_) return false;
  }
  return true;
}

void ProcessNotifyChannel::DrainAvailable() {
  uint8_t scratch[512];
  for (;;) {
    const ssize_t got = read(listenFd_, scratch, sizeof scratch);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}
