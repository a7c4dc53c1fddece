#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The system calls PathWatcher makes, behind one table so that a test can take them away
// (a system without inotify or eventfd, a folder the kernel refuses to watch, a wait or a
// read that fails). The default table calls the kernel. Each sets errno as the kernel does.
struct PathWatchFunctions {
  int (*InotifyInit)(int flags);
  int (*AddWatch)(int fd, const char* path, uint32_t mask);
  int (*RemoveWatch)(int fd, int watch);
  int (*EventFd)(unsigned int initial, int flags);
  int (*Poll)(pollfd* fds, nfds_t count, int timeoutMs);
  ssize_t (*Read)(int fd, void* buffer, size_t size);
};

// The table every PathWatcher calls through.
const PathWatchFunctions& PathWatchCalls();
// Replaces the table for the whole process; null restores the kernel's. The table must
// outlive its use.
void SetPathWatchFunctions(const PathWatchFunctions* table);
// The kernel's table itself.
const PathWatchFunctions& SystemPathWatchFunctions();
