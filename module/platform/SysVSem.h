#pragma once

#include <string>

// Plain System V semaphores by name, for callers that want a counting semaphore shared
// between the processes of one user rather than a mutex. A set holds one semaphore and
// is found and made the way a CProcessMutex is (its name's key, 0600, ours only), so the
// two never disagree about whose set a name stands for. Posts and waits are undone by
// the system when the process that made them exits.

// Creates a new set of that name with the value 0; its identifier, or -1 when the name
// is bad, the set exists already or the system refuses.
int SysVSemCreate(const std::string& name);
// The identifier of an existing set of ours, or -1.
int SysVSemOpen(const std::string& name);
// Removes the set from the system: 0 (also for -1), or 5.
unsigned long SysVSemRemove(int setId);
// Sets stay in the system when a process lets go of them: nothing to do. 0.
unsigned long SysVSemClose(int setId);
// Adds 1: 0, or 5.
unsigned long SysVSemPost(int setId);
// Takes 1, waiting while the value is 0: 0, or 5 (for example when the set was removed).
unsigned long SysVSemWait(int setId);
// Takes 1 from each set in turn: 0, 5 at the first that fails, 3 for no array.
unsigned long SysVSemWaitAll(const int* setIds, int count);

// Adds 1 to (or takes 1 from) a counter that processes share, under the named
// cross-process mutex (opened, else created). False when the mutex cannot be had, taken
// or given back, or the counter is null; the counter is untouched unless the mutex was
// taken.
bool ProcessLockedIncrement(const std::string& mutexName, long* counter);
bool ProcessLockedDecrement(const std::string& mutexName, long* counter);
