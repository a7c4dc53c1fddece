#include "platform/PathWatcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/PathWatchFunctions.h"

namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In the file's own folder a change of the file's mode counts as well: a service may make
// its socket before it listens and open it to everyone once it does.
constexpr uint32_t kFileFolderEvents = kFolderEvents | IN_ATTRIB;
// The watched folder went (or was unmounted): the watch is taken afresh further up.
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr size_t kEventBufferSize = 4096;

// A folder that is not there (or a file where a folder should be): look further up.
bool Missing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

PathWatcher::PathWatcher(const std::string& path) : path_(path) {
  if (path_.size() < 2 || path_[0] != '/' || path_.back() == '/') return;
  // "/run/pcscd/pcscd.comm": folders "/", "/run", "/run/pcscd"; steps "run", "pcscd", "pcscd.comm".
  size_t slash = 0;
  while (slash != std::string::npos) {
    const size_t next = path_.find('/', slash + 1);
    const std::string step = path_.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    if (step.empty()) {  // "//" in the path
      slash = next;
      continue;
    }
    folders_.push_back(slash == 0 ? "/" : path_.substr(0, slash));
    steps_.push_back(step);
    slash = next;
  }
}

bool PathWatcher::Arm() {
  if (Armed()) return true;
  if (!wake_.Valid() || folders_.empty()) return false;
  inotify_.Reset(PathWatchCalls().InotifyInit(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.Valid()) return false;
  if (WatchDeepestFolder()) return true;
  Disarm();
  return false;
}

void PathWatcher::Disarm() {
  inotify_.Reset();  // its watches go with it
  watch_ = -1;
}

bool PathWatcher::Exists() const {
  struct stat info;
  return lstat(path_.c_str(), &info) == 0;
}

int PathWatcher::AddWatchAt(size_t level) const {
  const uint32_t events = level + 1 == folders_.size() ? kFileFolderEvents : kFolderEvents;
  return PathWatchCalls().AddWatch(inotify_.Get(), folders_[level].c_str(), events);
}

// Watches the deepest folder of the path that exists, in place of the one watched so far.
bool PathWatcher::WatchDeepestFolder() {
  if (watch_ >= 0) PathWatchCalls().RemoveWatch(inotify_.Get(), watch_);  // may be gone already
  watch_ = -1;
  size_t level = folders_.size();
  int watch = -1;
  // Up from the file's folder to the first one that exists.
  while (level > 0 && watch < 0) {
    watch = AddWatchAt(--level);
    if (watch < 0 && !Missing(errno)) return false;
  }
  if (watch < 0) return false;
  // Down again past folders made while this climbed: no watch saw them come.
  while (level + 1 < folders_.size()) {
    const int deeper = AddWatchAt(level + 1);
    if (deeper < 0) {
      if (Missing(errno)) break;
      PathWatchCalls().RemoveWatch(inotify_.Get(), watch);
      return false;
    }
    if (deeper != watch) PathWatchCalls().RemoveWatch(inotify_.Get(), watch);
    watch = deeper;
    ++level;
  }
  watch_ = watch;
  level_ = level;
  return true;
}

PathWatcher::WaitResult PathWatcher::Wait(unsigned timeoutMs) {
  if (!Armed()) return WaitResult::kFailed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs != kForever) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd fds[2] = {{wake_.Fd(), POLLIN, 0}, {inotify_.Get(), POLLIN, 0}};
    const int ready = PollUntil(fds, 2, deadline);
    if (ready < 0 || (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      Disarm();
      return WaitResult::kFailed;
    }
    if (ready == 0) return WaitResult::kTimedOut;
    if (fds[0].revents != 0) {
      wake_.Clear();
      return WaitResult::kWoken;
    }
    switch (ReadEvents()) {
      case Seen::kChange:
        return WaitResult::kChanged;
      case Seen::kFailure:
        Disarm();
        return WaitResult::kFailed;
      case Seen::kNothing:
        break;
    }
  }
}

// Reads every event queued. A change is the next name on the way made, moved in or (the
// file) changed, or the watched folder gone; the watch then moves to the deepest folder
// that exists now.
PathWatcher::Seen PathWatcher::ReadEvents() {
  alignas(inotify_event) char buffer[kEventBufferSize];
  bool named = false, lost = false;
  for (;;) {
    const ssize_t got = PathWatchCalls().Read(inotify_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) return Seen::kFailure;
    const size_t size = static_cast<size_t>(got);
    for (size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      if (offset <= size) Note(*event, &named, &lost);  // the kernel hands out whole events only
    }
  }
  if (!named && !lost) return Seen::kNothing;
  const bool fileItself = named && !lost && level_ + 1 == folders_.size();
  if (!fileItself && !WatchDeepestFolder()) return Seen::kFailure;
  return Seen::kChange;
}

// What one event says: the next name on the way came (named), or the watch may have
// missed it (lost: events dropped, or the watched folder gone).
void PathWatcher::Note(const inotify_event& event, bool* named, bool* lost) const {
  if (event.mask & IN_Q_OVERFLOW) *lost = true;
  if (event.wd != watch_) return;  // from a folder watched before
  if (event.mask & kFolderGone) *lost = true;
  if (event.len > 0 && std::string(event.name, strnlen(event.name, event.len)) == steps_[level_]) *named = true;
}

void PathWatcher::Wake() { wake_.Wake(); }
