#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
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

  // How the service's waits for a change (GetStatusChange, Cancel) behave: kNone has no
  // wait at all (readers then count as holding their card); kPcscLite19 leaves the count
  // word of the reader-list entry 0 and ends a wait when the number of readers changes
  // while it waits; kPcscLite2 puts the number of readers in that word and ends a wait
  // whose given number differs. Both end a wait when a card comes or goes, or the wait is
  // cancelled; a cancel reaches only a wait that has begun, as in pcsc-lite.
  enum class Waits { kNone, kPcscLite19, kPcscLite2 };
  // Takes effect at the next Install.
  void SetWaits(Waits waits);
  // A reader without its card (readers hold one unless told otherwise).
  void SetCardPresent(const std::string& reader, bool present);
  // The reader's card taken out and another put in between two looks: as pcsc-lite does,
  // the service counts both events in the reader's state (its high word), and the card
  // shows present all along.
  void SwapCard(const std::string& reader);
  // Calls of GetStatusChange so far, and of those the ones that waited.
  int StatusCalls() const { return statusCalls_.load(); }
  int StatusWaits() const { return statusWaits_.load(); }

  // Back to: service up, no reader, no failure queued, no wait.
  void Reset();
  void AddReader(const std::string& name);
  void RemoveReader(const std::string& name);
  // Down: new contexts get SCARD_E_NO_SERVICE and existing ones stop working. Coming
  // back up is a restart: the contexts made before stay invalid.
  void SetServiceUp(bool up);
  // Where the service keeps its socket, as pcscd does: a file made there (and the folders
  // on the way) whenever the service comes up, removed when it goes down. None after Reset.
  void SetSocketPath(const std::string& path);
  // Calls of EstablishContext so far, answered or not.
  int EstablishCalls() const { return establishCalls_.load(); }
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
  LONG StatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count);
  LONG CancelWait(SCARDCONTEXT context);
  // Fills the event states of one look; true when one differs from what the caller knew.
  bool Look(SCARD_READERSTATE* states, DWORD count, size_t readersAtStart);
  // The readers as they are now, and their change (under lock_).
  std::set<std::string> LoadReaders() const;
  void StoreReaders(const std::set<std::string>& readers);
  void MakeSocket() const;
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
  Waits waits_ = Waits::kNone;
  std::set<std::string> empty_;  // readers without their card
  std::map<std::string, DWORD> cardEvents_;  // insertions and removals counted per reader
  std::condition_variable changed_;
  std::set<SCARDCONTEXT> waiting_, cancelled_;
  std::string socketPath_;
  std::atomic<int> establishCalls_{0};
  std::atomic<int> statusCalls_{0};
  std::atomic<int> statusWaits_{0};
};

}  // namespace talmor::test
