/*
 * Holds the process's directory in one atomic pointer, which a later Publish replaces and a stale
 * Withdraw leaves alone.
 */
#include "tokens/SlotDirectory.h"

#include <atomic>

namespace {

std::atomic<SlotDirectory*> g_directory{nullptr};

}  // namespace

SlotDirectory* SlotDirectory::Process() { return g_directory.load(); }

void SlotDirectory::Publish(SlotDirectory* directory) { g_directory = directory; }

void SlotDirectory::Withdraw(SlotDirectory* directory) { g_directory.compare_exchange_strong(directory, nullptr); }
