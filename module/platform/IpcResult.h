#pragma once

// Result codes shared by the cross-process objects (named mutexes, shared memory).
enum IpcResult : unsigned long {
  kIpcOk = 0,
  kIpcExists = 1,       // exists already (create) or already attached (shared memory)
  kIpcMissing = 2,      // no such object
  kIpcBadName = 3,      // bad name or argument, or a size, slot or block out of range
  kIpcNotOpen = 4,      // not open, or its lock cannot be taken
  kIpcSystemError = 5,  // a system call failed
  kIpcTimedOut = 7,     // still held when the wait's bound ran out
};
