#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// The system calls the watchers make (PathWatcher, ProcessEndWatcher, WakeEvent), behind
// one table so that a test can take them away (a system without inotify, eventfd or
// process descriptors, a folder the kernel refuses to watch, a wait or a read that
// fails). The default table calls the kernel. Each sets errno as the kernel does.
struct PathWatchFunctions {
  int (*InotifyInit)(int flags);
  int (*AddWatch)(int fd, const char* path, uint32_t mask);
  int (*RemoveWatch)(int fd, int watch);
  int (*EventFd)(unsigned int initial, int flags);
  int (*Poll)(pollfd* fds, nfds_t count, int timeoutMs);
  ssize_t (*Read)(int fd, void* buffer, size_t size);
  int (*PidfdOpen)(pid_t pid, unsigned int flags);
};

// The table every watcher calls through.
const PathWatchFunctions& PathWatchCalls();
// Replaces the table for the whole process; null restores the kernel's. The table must
// outlive its use.
void SetPathWatchFunctions(const PathWatchFunctions* table);
// The kernel's table itself.
const PathWatchFunctions& SystemPathWatchFunctions();

// Polls through the table until something is ready or the deadline has passed (none: no
// limit); a signal does not end the wait early. poll's result: how many are ready, 0 at
// the deadline, -1 when the wait failed (errno set).
int PollUntil(pollfd* fds, nfds_t count, const std::optional<std::chrono::steady_clock::time_point>& deadline);
