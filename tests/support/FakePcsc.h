#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/PcscFunctions.h"

namespace talmor::test {

// An in-process PC/SC service for the code that lists readers: a set of readers, a
// service that can be down or restart, and single calls that fail. Install() puts it in
// front of the module for this process; Restore() puts pcsc-lite back.
class FakePcsc {
 public:
  static FakePcsc& Instance();
  static void Install();
  static void Restore();

  // From now on the set of readers is one that the processes forked after this call
  // share with this one, as every process shares the one pcscd of a machine.
  void ShareReadersWithChildren();

  // Back to: service up, no reader, no failure queued.
  void Reset();
  void AddReader(const std::string& name);
  void RemoveReader(const std::string& name);
  // Down: new contexts get SCARD_E_NO_SERVICE and existing ones stop working. Coming
  // back up is a restart: the contexts made before stay invalid.
  void SetServiceUp(bool up);
  // The next size queries of the reader list answer rv.
  void FailSizeQueries(int count, LONG rv);
  // The next listing grows by this reader between its size query and its read.
  void GrowDuringNextListing(const std::string& name);
  int EstablishedContexts() const;

 private:
  friend struct FakePcscCalls;
  LONG Establish(LPSCARDCONTEXT context);
  LONG Release(SCARDCONTEXT context);
  LONG List(SCARDCONTEXT context, LPSTR readers, LPDWORD length);
  // The readers as they are now, and their change (under lock_).
  std::set<std::string> LoadReaders() const;
  void StoreReaders(const std::set<std::string>& readers);
  struct SharedReaders;

  mutable std::mutex lock_;
  bool up_ = true;
  unsigned generation_ = 1;
  unsigned nextContext_ = 1;
  std::set<SCARDCONTEXT> contexts_;
  std::set<std::string> readers_;
  SharedReaders* shared_ = nullptr;  // the page shared with forked children, once asked for
  int failSizeQueries_ = 0;
  LONG failRv_ = SCARD_S_SUCCESS;
  std::string growBy_;
  int established_ = 0;
};

}  // namespace talmor::test
