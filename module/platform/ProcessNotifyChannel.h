#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CProcessMutex.h"
#include "platform/CShareMem.h"
#include "platform/PrivateFifoDirectory.h"
#include "platform/Thread.h"
#include "platform/UserRuntimePlace.h"

// Tells the other processes of the module (of the same user) about slot changes.
//
// A registry of the participating process ids lives in a small shared segment under a
// named lock. Every registered process owns a FIFO in the user's private FIFO directory
// (PrivateFifoDirectory) and a listener thread that keeps it open for its whole life and
// hands every frame to the callback. A frame is a u32 length n (1..2048, host order) and n data bytes, written
// with one write, so frames of different senders never interleave.
class ProcessNotifyChannel {
 public:
  // Receives the data of one frame; runs on the listener thread.
  using Callback = void (*)(void* user, const uint8_t* data, size_t length);

  static constexpr size_t kRegistrySize = 4096;
  static constexpr size_t kCountOffset = 2048;
  static constexpr size_t kPidsOffset = 2052;
  static constexpr uint32_t kMaxRegistrations = 500;
  static constexpr size_t kMaxFrameData = 2048;
  static constexpr size_t kMaxHeldFrames = 500;
  static constexpr const char* kDefaultFifoRoot = "/tmp/trestle_fifo/";

  ProcessNotifyChannel();
  virtual ~ProcessNotifyChannel();
  ProcessNotifyChannel(const ProcessNotifyChannel&) = delete;
  ProcessNotifyChannel& operator=(const ProcessNotifyChannel&) = delete;

  // Where the per-user FIFO directories are made (before Open).
  void SetFifoRoot(const std::string& root) { fifoRoot_ = root; }
  // The user's runtime directory, which holds the FIFO directory when it is the user's
  // own private one ("" for none; /run/user/<uid> by default).
  void SetRuntimeDirectory(const std::string& dir) { runtimeDir_ = dir; }

  // Attaches the registry (making it when it does not exist) and the FIFO directory.
  // 0; 3 for a null or unusable name; otherwise the failing lock, segment or
  // directory operation's code.
  unsigned long Open(const char* name);
  // Frames that arrive before the callback is set are kept (up to kMaxHeldFrames) and
  // handed to it, in order, once it is.
  void SetCallback(Callback callback, void* user);
  // Makes the own FIFO, starts the listener and registers this process. 0; 1 when
  // registered already; 4 when not open; 5 when the FIFO or the thread cannot be made;
  // 6 when the registry is full; or the registry lock's code.
  unsigned long Start();
  // Sends one frame to one process, or to every other registered process for pid 0.
  // 0 once the registry lock was taken, whatever the deliveries gave; 3 for null data,
  // length 0 or over 2048, or the own pid as target.
  unsigned long Send(pid_t pid, const void* data, size_t length);
  // Counts the other registered processes that are alive, dropping the dead ones and
  // their FIFOs; with none left, removes every stale FIFO of this channel.
  unsigned long CountLive(unsigned long* count);
  // Number of registered processes.
  unsigned long GetCount(unsigned long* count);
  // Removes a registration: pid 0 withdraws this process (listener stopped, own FIFO
  // deleted).
  unsigned long Unregister(pid_t pid);
  // Stops the listener, waiting at most ms for it to end: false when it has not (its
  // callback is held up), and the channel must then outlive it.
  bool StopListenerWithin(unsigned ms);
  // Detaches; the last process removes the registry and its lock.
  unsigned long Close();

  bool IsRegistered() const { return registered_; }
  const std::string& GetName() const { return name_; }
  // The directory the FIFOs of this user live in ("" before Open).
  const std::string& GetFifoDirectory() const { return fifoDir_.Path(); }
  std::string FifoName(pid_t pid) const;
  // Writes one whole frame to a FIFO, waiting a bounded time for room. A reader that is
  // gone gives false, never a SIGPIPE in the host application.
  static bool WriteFrame(int fd, const uint8_t* frame, size_t length);
  // Frames the listener dropped because their length lied or they were cut short.
  unsigned long DroppedFrames() const { return dropped_.load(); }

 private:
  unsigned long OpenRegistry(const std::string& name);
  uint32_t RegistryCount() const;
  pid_t RegistryPid(uint32_t index) const;
  void RemoveRegistrationAt(uint32_t index);
  bool RemoveRegistration(pid_t pid);
  void ForgetDeadProcess(uint32_t index, pid_t pid);
  void RemoveStaleFifos();
  void Deliver(pid_t pid, uint32_t index, const uint8_t* frame, size_t frameLength);
  void StopListener();
  void CloseFifo();

  static void* ListenerMain(void* arg);
  static bool WakeListener(void* user);
  void ListenLoop();
  void ReadFrame();
  void Dispatch(const uint8_t* data, size_t length);
  bool ReadExact(uint8_t* out, size_t length);
  void DrainAvailable();

  std::mutex callbackLock_;
  Callback callback_ = nullptr;
  void* callbackUser_ = nullptr;
  std::deque<std::vector<uint8_t>> held_;  // frames waiting for the callback
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> listenerEnded_{false};
  const pid_t pid_;
  Thread listener_;
  CShareMem registrySegment_;
  CProcessMutex registryLock_;
  uint8_t* registry_ = nullptr;
  std::atomic<bool> stop_{false};
  bool registered_ = false;
  std::string name_;
  std::string fifoRoot_ = kDefaultFifoRoot;
  std::string runtimeDir_ = UserRuntimePlace::RuntimeDirectoryOfUser();
  PrivateFifoDirectory fifoDir_;
  std::atomic<unsigned long> dropped_{0};
};
