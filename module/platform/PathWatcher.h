#pragma once

#include <climits>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/WakeEvent.h"

struct inotify_event;

// Sleeps until a file may have been made at a path (the socket a service makes when it
// starts), whose folders need not exist yet either. It watches (inotify) the deepest
// folder of the path that exists, moves down as the folders on the way appear and back
// up when the watched folder goes. Where the system cannot watch, Arm says so and the
// caller looks at the path now and then instead.
//
// Arm comes before the caller looks at the path: whatever is made after Arm ends the
// next Wait at once, however late that Wait comes.
class PathWatcher {
 public:
  enum class WaitResult {
    kChanged,   // the file, or a folder on its way, was made, moved in or changed: look again
    kTimedOut,  // nothing came within the time
    kWoken,     // Wake was called
    kFailed,    // the watch broke and is disarmed: Arm again, or look now and then
  };
  static constexpr unsigned kForever = UINT_MAX;

  explicit PathWatcher(const std::string& path);
  PathWatcher(const PathWatcher&) = delete;
  PathWatcher& operator=(const PathWatcher&) = delete;

  // Sets up the watch. False where the path cannot be watched: no inotify or eventfd, a
  // relative path, or a folder on the way that the kernel refuses to watch.
  bool Arm();
  bool Armed() const { return inotify_.Valid(); }
  // Whether something is at the path now.
  bool Exists() const;
  // Sleeps until something about the path may have changed, Wake is called or timeoutMs
  // (kForever: no limit) have passed. Changes elsewhere in the watched folders are let
  // pass without ending the wait.
  WaitResult Wait(unsigned timeoutMs);
  // Ends another thread's Wait, or the next one, at once. Any thread, at any time.
  void Wake();

 private:
  enum class Seen { kNothing, kChange, kFailure };
  void Disarm();
  bool WatchDeepestFolder();
  int AddWatchAt(size_t level) const;
  Seen ReadEvents();
  void Note(const inotify_event& event, bool* named, bool* lost) const;

  std::string path_;
  // The folders from the root down to the file's own, and the name in each that leads on
  // to the file (the next folder's, in the last the file's).
  std::vector<std::string> folders_;
  std::vector<std::string> steps_;
  WakeEvent wake_;
  UniqueFd inotify_;
  int watch_ = -1;
  size_t level_ = 0;  // the watched folder's place in folders_
};
