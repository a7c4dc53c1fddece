#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/DeviceCodes.h"
#include "platform/CProcessMutex.h"
#include "platform/PathWatcher.h"
#include "platform/PcscFunctions.h"
#include "platform/ProcessEndWatcher.h"
#include "platform/Thread.h"
#include "platform/UsbWatcher.h"
#include "slots/SlotEventRecord.h"

// Suffixes of the monitor's named mutexes, put straight after the IPC base name.
inline constexpr const char* kMonitorUsbStartSuffix = "qm_monitor_start_mtx";
inline constexpr const char* kMonitorPcscStartSuffix = "qm_monitor_ccid_start_mtx";
inline constexpr const char* kMonitorUsbPassSuffix = "qm_monitor_run_complete_mtx";
inline constexpr const char* kMonitorPcscPassSuffix = "qm_monitor_run_ccid_complete_mtx";

// The class of the first interface that the monitor's USB tokens have (the product ids
// are the USB layer's, platform/UsbWatcher.h).
inline constexpr int kUsbClassMassStorage = 8;

// Device-table states of an entry.
inline constexpr uint8_t kDeviceStateDetached = 16;
inline constexpr uint8_t kDeviceStateAttached = 32;

struct DeviceEntry {
  unsigned long slotId = 0;
  uint8_t deviceCode = kDeviceNone;
  uint8_t state = kDeviceStateDetached;
  uint8_t previousState = kDeviceStateDetached;
  std::string slotName;
  std::string devicePath;  // reader name or USB location text; empty when detached
};

struct MonitorOptions {
  std::string ipcBase;  // start of the mutex names; the module's when empty
  // The USB backend; libusb when unset.
  UsbWatcherFactory usbFactory;
  // The maker's USB vendor id; the settings file's [usb] vendor_id when unset.
  std::optional<uint16_t> usbVendorId;
  unsigned pcscPeriodMs = 1000;
  // Where the PC/SC service makes its socket; pcsc-lite's place when empty.
  std::string serviceSocket;
};

// Finds the tokens: a PC/SC thread lists the readers once a period and keeps those whose
// names carry a token model's prefix, a USB thread watches the maker's two USB products.
// Both keep one device table (device -> slot id) and report every arrival and removal
// through the device callback.
//
// One process of the user runs the threads at a time: each holds its named start mutex
// for its whole life. Each also holds its first-pass mutex until its first attempt has
// ended, whatever it found, so that C_Initialize can wait for the first passes.
class CMonitor {
 public:
  using DeviceCallback = CK_RV (*)(void* user, const SlotEventRecord* record);

  explicit CMonitor(MonitorOptions options = {});
  virtual ~CMonitor();
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  // Opens the mutexes and seeds slot 1. 0, or 5 when a mutex can be neither opened nor
  // created.
  unsigned long Start(DeviceCallback callback, void* user);
  // Starts both threads and waits (boundedly) until each has taken its first-pass mutex
  // or found another process running the monitor. 0, or 5.
  unsigned long StartThreads();
  // Wakes both threads wherever they wait and joins them.
  void StopThreads();
  // The same, waiting at most ms in all: false when a thread has not ended by then (one
  // held inside a card exchange, or in a device callback that waits for a slot). Such a
  // thread still uses this monitor, which must then outlive it.
  bool StopThreadsWithin(unsigned ms);
  // Keeps this process's table in step with a change another process reported.
  void UpdateDevice(const std::string& path, unsigned long action, unsigned long slotId, unsigned long deviceCode);
  std::map<unsigned long, DeviceEntry> CopyDeviceTable() const;
  // Has the reader looked at at once: its card is reported gone and, if one is there, the
  // one there reported anew (a card swapped while the service did not look). Waits for
  // nothing.
  void RequestRecheck(const std::string& reader);
  // The token readers that the PC/SC service shows holding a card now, asked on a context
  // of the caller's own. False when the service cannot be asked.
  bool ListReadersWithCard(std::set<std::string>* readers);
  // The highest slot id the monitor hands out: also the bound of every slot table.
  static constexpr unsigned long kMaxSlotId = 255;
  void RemoveStartMutexes();

  // The device code of a USB product of the maker (0: not a token).
  static uint8_t GetDeviceCode(uint16_t vendorId, uint16_t productId, uint16_t makerVendorId);
  // The device code of a reader by its name's prefix (0: not a token reader).
  static uint8_t GetReaderDeviceCode(const std::string& readerName);

  // Completed PC/SC passes, the waits in the service for a reader change, the waits for
  // the missing service's socket, and whether this process's threads hold the start
  // mutexes.
  unsigned long PcscPasses() const { return pcscPasses_.load(); }
  unsigned long ServiceWaits() const { return serviceWaits_.load(); }
  unsigned long ServiceSocketWaits() const { return serviceSocketWaits_.load(); }
  // How often the threads that wait for another process's monitor went to sleep.
  unsigned long StartMutexWaits() const { return startMutexWaits_.load(); }
  bool RunsPcscMonitor() const { return pcscRunning_.load(); }
  bool RunsUsbMonitor() const { return usbRunning_.load(); }

 private:
  template <void (CMonitor::*Body)()>
  friend void* RunMonitorThread(void* arg);
  static bool StopNotifier(void* user);
  void PcscThread();
  void UsbThread();
  // Runs one part of the monitor once this process may: holds the start mutex for the
  // whole run and the first-pass mutex until the body calls firstPassDone (or ends).
  void RunPart(CProcessMutex& start, const char* startSuffix, CProcessMutex& pass, std::atomic<bool>& runs,
               void (CMonitor::*body)(const std::function<void()>& firstPassDone));
  void PollReaders(const std::function<void()>& firstPassDone);
  void WatchUsb(const std::function<void()>& firstPassDone);
  bool TakeStartMutex(CProcessMutex& mutex, const char* suffix, bool* settled);
  bool AwaitStartMutexHolder(ProcessEndWatcher& watch, bool watched);
  // Keeps a thread's watch of a start mutex's holder where StopNotifier wakes it, while
  // the thread waits.
  class HolderWatchListing {
   public:
    HolderWatchListing(CMonitor& monitor, ProcessEndWatcher& watch);
    ~HolderWatchListing();
    HolderWatchListing(const HolderWatchListing&) = delete;
    HolderWatchListing& operator=(const HolderWatchListing&) = delete;

   private:
    CMonitor& monitor_;
    ProcessEndWatcher& watch_;
  };
  bool Pause(unsigned ms);
  bool RecheckPending();
  void Settle(bool* settled);
  bool ResolveVendorId(uint16_t* vendorId) const;
  // What one listing saw before the readers without a card were left out.
  struct ReaderListing {
    DWORD total = 0;                        // readers of any kind
    std::vector<std::string> tokenReaders;  // those of a token model
    // The service's count of card insertions and removals of each token reader that
    // holds a card (the high word of its reader state); none where it gives none.
    std::map<std::string, DWORD> cardEvents;
  };
  LONG ListTokenReaders(SCARDCONTEXT context, std::set<std::string>* readers, ReaderListing* listing = nullptr);
  bool AwaitReaderChange(SCARDCONTEXT context, const ReaderListing& seen, const std::set<std::string>& withCard);
  static bool ChangedSincePass(const std::vector<SCARD_READERSTATE>& states, const ReaderListing& seen,
                               const std::set<std::string>& withCard);
  LONG WaitInService(SCARDCONTEXT context, std::vector<SCARD_READERSTATE>& states, unsigned timeoutMs);
  bool AwaitService();
  PathWatcher& ServiceWatch();
  void ForgetServiceWatch();
  static void KeepReadersWithCard(SCARDCONTEXT context, std::set<std::string>* readers,
                                  std::map<std::string, DWORD>* cardEvents);
  // The readers whose card changed since the monitor last reported them although the
  // reader holds one now: the service counted an insertion or removal in between, or the
  // service itself is a new one (freshService) whose card was powered up anew.
  std::set<std::string> SwappedReaders(const std::set<std::string>& readers, const ReaderListing& listing,
                                       bool freshService);
  void ScanPcscArrivals(const std::set<std::string>& readers);
  void ScanPcscRemovals(const std::set<std::string>& readers);
  // Reports a reader's card gone and its present card arrived, in the reader's own slot.
  void ReportSwapped(const std::string& reader);
  bool OnDeviceArrived(const std::string& path, uint8_t deviceCode);
  unsigned long AllocateSlotId(unsigned long* slotId) const;
  void OnUsbDeviceMatched(const UsbDeviceDescription& device, uint16_t vendorId);
  void OnUsbDeviceRemoved(const std::string& location);
  void Report(const SlotEventRecord& record);
  std::string Name(const char* suffix) const { return ipcBase_ + suffix; }

  MonitorOptions options_;
  std::string ipcBase_;
  std::atomic<bool> running_{false};
  std::vector<std::unique_ptr<Thread>> threads_;
  DeviceCallback callback_ = nullptr;
  void* callbackUser_ = nullptr;
  CProcessMutex usbStart_;
  CProcessMutex pcscStart_;
  CProcessMutex pcscPass_;
  CProcessMutex usbPass_;
  std::atomic<bool> massStorageToken_{false};

  mutable std::mutex tableLock_;
  std::map<unsigned long, DeviceEntry> devices_;

  // Wakes the threads' pauses when they are told to stop.
  std::mutex pauseLock_;
  std::condition_variable pauseWake_;
  std::mutex watcherLock_;
  UsbWatcher* watcher_ = nullptr;  // the USB thread's, while it exists
  // The context the PC/SC thread waits on in the service, while it does, and the watch
  // for the service's socket, while the service is missing. The watch is the PC/SC
  // thread's: others only wake it, under the lock.
  std::mutex serviceWaitLock_;
  SCARDCONTEXT serviceWaitContext_ = 0;
  bool inServiceWait_ = false;
  std::unique_ptr<PathWatcher> serviceWatch_;
  unsigned startingServiceLooks_ = 0;  // looks in a row at a socket that did not answer

  // The watches of the threads that wait for another process's monitor, while they do.
  std::mutex holderWatchLock_;
  std::set<ProcessEndWatcher*> holderWatches_;

  std::mutex settleLock_;
  std::condition_variable settleWake_;
  int settled_ = 0;

  int eagerPasses_ = 0;  // the PC/SC thread's passes in a row that came without a wait
  // The PC/SC thread's: each attached reader's count of card events when the monitor
  // last reported or took in its card.
  std::map<std::string, DWORD> reportedCardEvents_;
  // Readers whose card is to be reported anew at the next pass.
  std::mutex recheckLock_;
  std::set<std::string> recheck_;
  std::atomic<unsigned long> pcscPasses_{0};
  std::atomic<unsigned long> serviceWaits_{0};
  std::atomic<unsigned long> serviceSocketWaits_{0};
  std::atomic<unsigned long> startMutexWaits_{0};
  std::atomic<bool> pcscRunning_{false};
  std::atomic<bool> usbRunning_{false};
};
