#include "platform/PathWatchFunctions.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>

namespace {

const PathWatchFunctions kSystem = {inotify_init1, inotify_add_watch, inotify_rm_watch, eventfd, poll, read};

std::atomic<const PathWatchFunctions*> g_current{&kSystem};

}  // namespace

const PathWatchFunctions& PathWatchCalls() { return *g_current.load(); }

void SetPathWatchFunctions(const PathWatchFunctions* table) { g_current = table != nullptr ? table : &kSystem; }

const PathWatchFunctions& SystemPathWatchFunctions() { return kSystem; }
