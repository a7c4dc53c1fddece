#include "slots/CMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/ModuleConfig.h"
#include "platform/ClockTime.h"
#include "slots/SharedSlotTable.h"

namespace {

// Without the PC/SC service the thread sleeps until the service's socket is made. Where
// that place cannot be watched, it looks for the service this often instead.
constexpr unsigned kServiceLookMs = 1000;
// A socket that is there though nothing answers on it is a service still starting (it
// makes the socket before it listens) or one that ended without removing it: the thread
// looks kStartingServiceLooks times, kServiceRetryMs apart, then waits for the socket to
// be made anew.
constexpr unsigned kStartingServiceLooks = 4;
constexpr unsigned kServiceRetryMs = 500;
// A thread waiting for another process's monitor sleeps until that process ends. It
// looks at its start mutex this often all the same, for a holder that let go without
// ending (its module torn down while the process lives on, say) ...
constexpr unsigned kStartMutexLookMs = 30000;
// ... and this often where it cannot watch the holder: the system gives no process
// descriptors, or the holder is this very process or one of another pid namespace.
constexpr unsigned kStartMutexFallbackLookMs = 2000;
// After the USB backend failed to wait, the next wait comes this much later.
constexpr unsigned kUsbRetryMs = 500;
constexpr auto kSettleWait = std::chrono::milliseconds(2000);
constexpr int kListAttempts = 3;
constexpr DWORD kMaxReaderListSize = 65536;
// pcsc-lite's name for "the list of readers". pcsc-lite 2 puts the number of readers in
// the high word of its state and wakes a wait whose given count differs; 1.9 leaves the
// word 0 and wakes a wait when the number changes while it waits.
constexpr const char* kReaderListNotice = "\\\\?PnP?\\Notification";
// While the service can watch the reader list, the thread sleeps in it this long at most:
// every change wakes it at once, and the pass at the end of a quiet stretch only catches
// what no wait can see (a reader that came between a pass and the next wait, on a
// pcsc-lite that counts the readers anew at each wait).
constexpr unsigned kReaderWatchMs = 60000;
// After this many passes in a row that the service asked for at once, the thread takes
// its polling pause first: a service that keeps reporting a change no pass can see must
// not keep it busy.
constexpr int kEagerPassLimit = 3;
// How often stopping wakes the threads again: a cancel that comes before the service
// wait has begun is lost in pcsc-lite.
constexpr unsigned kStopRetryMs = 50;
// How long StopThreads waits for the threads before it waits without a limit.
constexpr unsigned kStopPatienceMs = 5000;

struct ReaderPrefix {
  const char* prefix;
  uint8_t code;
};
// Tested in this order; "BR Harbinger5810 ZRB HID" readers take the last one.
constexpr ReaderPrefix kReaderPrefixes[] = {
    {"BR xCask5815Auto", kDevice5815Pcsc},
    {"BR xCask4420Auto", kDevice4420},
    {"BR Harbinger5810 Plov", kDeviceBankToken},
    {"BR Harbinger5810 ZRB", kDeviceZrb},
};

struct ProductCode {
  uint16_t product;
  uint8_t code;
};
constexpr ProductCode kProductCodes[] = {
    {kUsbProductBankToken, kDeviceBankToken},
    {kUsbProductMassStorageToken, kDevice5815UsbMass},
    {0x0714, kDeviceZrb},
    {0x0715, kDeviceUsb0715},
    {0x0305, kDevice4420},
    {0x0705, kDeviceUsb0705},
    {0x0701, kDeviceUsb0701},
    {kUsbProductHidToken, kDeviceHidToken},
    {0x0401, kDeviceUsb0401},
    {0x0803, kDeviceUsb0803},
    {0x0801, kDeviceUsb0801},
};

// Results of a call on a context whose service has ended (a new one does not know it).
bool ServiceEnded(LONG rv) {
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_F_COMM_ERROR ||
         rv == SCARD_E_INVALID_HANDLE;
}

std::string SlotName(unsigned long slotId) {
  char text[32];
  std::snprintf(text, sizeof text, "QM SLOT %d", static_cast<int>(slotId));
  return text;
}

}  // namespace

template <void (CMonitor::*Body)()>
void* RunMonitorThread(void* arg) {
  auto* start = static_cast<ThreadStartArg*>(arg);
  start->thread->MarkStarted();
  (static_cast<CMonitor*>(start->userValue)->*Body)();
  start->thread->MarkFinished(0);
  return nullptr;
}

CMonitor::CMonitor(MonitorOptions options)
    : options_(std::move(options)), ipcBase_(options_.ipcBase.empty() ? IpcBaseName() : options_.ipcBase) {}

CMonitor::~CMonitor() {
  StopThreads();
  std::lock_guard<std::mutex> hold(tableLock_);
  devices_.clear();
}

uint8_t CMonitor::GetDeviceCode(uint16_t vendorId, uint16_t productId, uint16_t makerVendorId) {
  if (vendorId != makerVendorId) return kDeviceNone;
  for (const ProductCode& p : kProductCodes) {
    if (p.product == productId) return p.code;
  }
  return kDeviceNone;
}

uint8_t CMonitor::GetReaderDeviceCode(const std::string& readerName) {
  for (const ReaderPrefix& p : kReaderPrefixes) {
    if (readerName.compare(0, std::strlen(p.prefix), p.prefix) == 0) return p.code;
  }
  return kDeviceNone;
}

unsigned long CMonitor::Start(DeviceCallback callback, void* user) {
  callback_ = callback;
  callbackUser_ = user;
  // The first-pass mutexes are made here too, so C_Initialize always finds them.
  const std::pair<CProcessMutex*, const char*> mutexes[] = {
      {&usbStart_, kMonitorUsbStartSuffix},
      {&pcscStart_, kMonitorPcscStartSuffix},
      {&usbPass_, kMonitorUsbPassSuffix},
      {&pcscPass_, kMonitorPcscPassSuffix},
  };
  for (const auto& [mutex, suffix] : mutexes) {
    if (mutex->OpenOrCreate(Name(suffix)) != kIpcOk) return 5;
  }
  std::lock_guard<std::mutex> hold(tableLock_);
  if (devices_.empty()) devices_[1] = DeviceEntry{1, kDeviceNone, kDeviceStateDetached, kDeviceStateDetached, SlotName(1), ""};
  return 0;
}

unsigned long CMonitor::StartThreads() {
  if (!threads_.empty()) return 0;
  running_ = true;
  {
    std::lock_guard<std::mutex> hold(settleLock_);
    settled_ = 0;
  }
  for (ThreadEntry body : {&RunMonitorThread<&CMonitor::PcscThread>, &RunMonitorThread<&CMonitor::UsbThread>}) {
    auto thread = std::make_unique<Thread>();
    if (thread->Start(body, StopNotifier, this) != 0) return 5;
    threads_.push_back(std::move(thread));
  }
  // In place of a fixed pause: C_Initialize must find each first-pass mutex taken when
  // a pass is still to come.
  std::unique_lock<std::mutex> hold(settleLock_);
  settleWake_.wait_for(hold, kSettleWait, [this] { return settled_ >= 2; });
  return 0;
}

bool CMonitor::StopNotifier(void* user) {
  auto* self = static_cast<CMonitor*>(user);
  self->running_ = false;
  {
    std::lock_guard<std::mutex> hold(self->pauseLock_);
    self->pauseWake_.notify_all();
  }
  {
    // The PC/SC thread may be waiting in the service for a reader change, or for the
    // service's socket.
    std::lock_guard<std::mutex> hold(self->serviceWaitLock_);
    if (self->inServiceWait_ && Pcsc().Cancel != nullptr) Pcsc().Cancel(self->serviceWaitContext_);
    if (self->serviceWatch_ != nullptr) self->serviceWatch_->Wake();
  }
  {
    // A thread may sleep until another process's monitor ends.
    std::lock_guard<std::mutex> hold(self->holderWatchLock_);
    for (ProcessEndWatcher* watch : self->holderWatches_) watch->Wake();
  }
  // The USB thread waits in its backend without a time limit.
  std::lock_guard<std::mutex> hold(self->watcherLock_);
  if (self->watcher_ != nullptr) self->watcher_->Interrupt();
  return true;
}

void CMonitor::StopThreads() {
  if (StopThreadsWithin(kStopPatienceMs)) return;
  // The threads use this object: it does not go before they have.
  for (auto& thread : threads_) thread->Join();
  threads_.clear();
}

bool CMonitor::StopThreadsWithin(unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto it = threads_.begin(); it != threads_.end();) {
    bool joined = false;
    for (;;) {
      StopNotifier(this);
      const unsigned left = MsLeftUntil(deadline);
      joined = (*it)->JoinWithin(std::min(left, kStopRetryMs));
      if (joined || left == 0) break;
    }
    it = joined ? threads_.erase(it) : std::next(it);
  }
  return threads_.empty();
}

void CMonitor::RemoveStartMutexes() {
  for (auto [mutex, suffix] : {std::pair{&usbStart_, kMonitorUsbStartSuffix}, std::pair{&pcscStart_, kMonitorPcscStartSuffix}}) {
    if (mutex->IsOpen()) {
      mutex->Destroy();
    } else {
      CProcessMutex::Remove(Name(suffix));
    }
  }
}

bool CMonitor::Pause(unsigned ms) {
  std::unique_lock<std::mutex> hold(pauseLock_);
  pauseWake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !running_.load() || RecheckPending(); });
  return running_;
}

bool CMonitor::RecheckPending() {
  std::lock_guard<std::mutex> hold(recheckLock_);
  return !recheck_.empty();
}

void CMonitor::RequestRecheck(const std::string& reader) {
  {
    std::lock_guard<std::mutex> hold(recheckLock_);
    recheck_.insert(reader);
  }
  {
    std::lock_guard<std::mutex> hold(pauseLock_);
    pauseWake_.notify_all();
  }
  // The PC/SC thread may sleep in the service, or wait for its socket.
  std::lock_guard<std::mutex> hold(serviceWaitLock_);
  if (inServiceWait_ && Pcsc().Cancel != nullptr) Pcsc().Cancel(serviceWaitContext_);
  if (serviceWatch_ != nullptr) serviceWatch_->Wake();
}

void CMonitor::Settle(bool* settled) {
  if (*settled) return;
  *settled = true;
  std::lock_guard<std::mutex> hold(settleLock_);
  ++settled_;
  settleWake_.notify_all();
}

// Waits, for as long as the monitor runs, until this process may run the thread: the
// start mutex is held by the running monitor's process until it ends, and the thread
// sleeps until then.
bool CMonitor::TakeStartMutex(CProcessMutex& mutex, const char* suffix, bool* settled) {
  if (mutex.TryLock() == kIpcOk) return true;
  Settle(settled);  // another process runs this part of the monitor
  ProcessEndWatcher watch;
  const HolderWatchListing listed(*this, watch);
  for (;;) {
    const pid_t holder = mutex.HolderPid();
    const bool watched = holder > 0 && holder != getpid() && watch.Watch(holder);
    // Between reading the holder and watching it, the mutex may have been let go or have
    // changed hands (and the holder's pid gone to a new process): only a holder that
    // still holds it after the watch is set up is waited for.
    if (mutex.TryLock() == kIpcOk) return true;
    if (!running_) return false;
    if (holder > 0 && mutex.HolderPid() != holder) continue;
    if (!AwaitStartMutexHolder(watch, watched)) return false;
    // The set may have been removed and made anew meanwhile: it is found again by name.
    mutex.Close();
    mutex.OpenOrCreate(Name(suffix));
  }
}

// Sleeps until the watched holder ends, a look is due or the monitor stops; false once
// it stops.
bool CMonitor::AwaitStartMutexHolder(ProcessEndWatcher& watch, bool watched) {
  ++startMutexWaits_;
  if (watch.Wait(watched ? kStartMutexLookMs : kStartMutexFallbackLookMs) == ProcessEndWatcher::WaitResult::kFailed) {
    return Pause(kStartMutexFallbackLookMs);
  }
  return running_;
}

CMonitor::HolderWatchListing::HolderWatchListing(CMonitor& monitor, ProcessEndWatcher& watch)
    : monitor_(monitor), watch_(watch) {
  std::lock_guard<std::mutex> hold(monitor_.holderWatchLock_);
  monitor_.holderWatches_.insert(&watch_);
}

CMonitor::HolderWatchListing::~HolderWatchListing() {
  std::lock_guard<std::mutex> hold(monitor_.holderWatchLock_);
  monitor_.holderWatches_.erase(&watch_);
}

void CMonitor::RunPart(CProcessMutex& start, const char* startSuffix, CProcessMutex& pass,
                       std::atomic<bool>& runs, void (CMonitor::*body)(const std::function<void()>&)) {
  bool settled = false;
  if (!TakeStartMutex(start, startSuffix, &settled)) {
    Settle(&settled);
    return;
  }
  ScopedLock<CProcessMutex> startHeld(&start, std::adopt_lock);
  runs = true;
  // Held until the body's first pass is done (or the body ends), once.
  ScopedLock<CProcessMutex> firstPass(pass);
  Settle(&settled);
  (this->*body)([&firstPass] { firstPass.Unlock(); });
  runs = false;
}

void CMonitor::PcscThread() {
  RunPart(pcscStart_, kMonitorPcscStartSuffix, pcscPass_, pcscRunning_, &CMonitor::PollReaders);
}

void CMonitor::UsbThread() { RunPart(usbStart_, kMonitorUsbStartSuffix, usbPass_, usbRunning_, &CMonitor::WatchUsb); }

void CMonitor::PollReaders(const std::function<void()>& firstPassDone) {
  SCARDCONTEXT context = 0;
  bool haveContext = false;
  // Whether the context follows one whose service ended after it listed the readers: a
  // new service, which powered every card up anew and knows none of the connections.
  bool serviceEnded = false;
  bool freshService = false;
  unsigned pause = 0;  // the first attempt comes at once
  ReaderListing seen;
  std::set<std::string> withCard;
  bool listed = false;
  bool noService = false;
  // After a pass that listed the readers, the thread sleeps in the service until they or
  // their cards change; without the service, until its socket comes; otherwise (and where
  // those waits fail) it passes at its pace.
  const auto awaitNext = [&] {
    if (listed) return AwaitReaderChange(context, seen, withCard);
    return noService ? AwaitService() : Pause(pause);
  };
  while (awaitNext()) {
    pause = options_.pcscPeriodMs;
    listed = false;
    noService = false;
    if (!haveContext) {
      const LONG rv = Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
      if (rv != SCARD_S_SUCCESS) {
        // No service yet, or a transient failure: try again, never give up.
        noService = rv == SCARD_E_NO_SERVICE;
        firstPassDone();
        continue;
      }
      haveContext = true;
      freshService = serviceEnded;
      serviceEnded = false;
      ForgetServiceWatch();
    }
    std::set<std::string> readers;
    seen = ReaderListing{};
    const LONG rv = ListTokenReaders(context, &readers, &seen);
    if (rv == SCARD_S_SUCCESS) {
      for (const std::string& reader : SwappedReaders(readers, seen, freshService)) ReportSwapped(reader);
      ScanPcscArrivals(readers);
      ScanPcscRemovals(readers);
      for (auto it = reportedCardEvents_.begin(); it != reportedCardEvents_.end();) {
        it = readers.count(it->first) != 0 ? std::next(it) : reportedCardEvents_.erase(it);
      }
      for (const std::string& reader : readers) {
        const auto counted = seen.cardEvents.find(reader);
        if (counted != seen.cardEvents.end()) reportedCardEvents_[reader] = counted->second;
      }
      ++pcscPasses_;
      withCard = std::move(readers);
      listed = true;
      freshService = false;
    } else {
      // The service ended or the context went bad: a new context next time, once the
      // service is there. The readers stay as they are until a listing succeeds again.
      Pcsc().ReleaseContext(context);
      haveContext = false;
      noService = ServiceEnded(rv);
      serviceEnded = serviceEnded || noService || freshService;
    }
    firstPassDone();
  }
  if (haveContext) Pcsc().ReleaseContext(context);
  ForgetServiceWatch();
}

// Sleeps until the PC/SC service's socket may have been made; false once the monitor
// stops. The watch is set up before the next attempt to reach the service, so that a
// socket made in between still ends the wait that follows; where it cannot be, the
// thread looks for the service now and then.
bool CMonitor::AwaitService() {
  PathWatcher& watch = ServiceWatch();
  // Made under the lock StopNotifier takes: a stop from now on wakes it.
  if (!running_) return false;
  if (!watch.Armed()) {
    startingServiceLooks_ = 0;
    return watch.Arm() ? running_.load() : Pause(kServiceLookMs);
  }
  unsigned timeout = PathWatcher::kForever;
  if (watch.Exists() && startingServiceLooks_ < kStartingServiceLooks) {
    ++startingServiceLooks_;
    timeout = kServiceRetryMs;
  }
  ++serviceSocketWaits_;
  switch (watch.Wait(timeout)) {
    case PathWatcher::WaitResult::kChanged:
      startingServiceLooks_ = 0;
      break;
    case PathWatcher::WaitResult::kFailed:
      return Pause(kServiceLookMs);  // and the watch is set up afresh after the next attempt
    case PathWatcher::WaitResult::kTimedOut:
    case PathWatcher::WaitResult::kWoken:
      break;
  }
  return running_;
}

PathWatcher& CMonitor::ServiceWatch() {
  std::lock_guard<std::mutex> hold(serviceWaitLock_);
  if (serviceWatch_ == nullptr) {
    serviceWatch_ = std::make_unique<PathWatcher>(options_.serviceSocket.empty() ? PcscServiceSocket()
                                                                                 : options_.serviceSocket);
  }
  return *serviceWatch_;
}

// The service is there (or the thread ends): its watch and descriptors are let go.
void CMonitor::ForgetServiceWatch() {
  std::lock_guard<std::mutex> hold(serviceWaitLock_);
  serviceWatch_.reset();
}

// Sleeps until the service reports that the readers or their cards differ from what the
// last pass saw; false once the monitor stops. Where the service cannot watch the reader
// list, or cannot wait at all, the thread polls at its pace instead.
bool CMonitor::AwaitReaderChange(SCARDCONTEXT context, const ReaderListing& seen, const std::set<std::string>& withCard) {
  const unsigned period = options_.pcscPeriodMs;
  if (RecheckPending()) return running_;
  if (Pcsc().GetStatusChange == nullptr || !running_) return Pause(period);
  std::vector<SCARD_READERSTATE> states(seen.tokenReaders.size() + 1);
  states[0].szReader = kReaderListNotice;
  for (size_t i = 0; i < seen.tokenReaders.size(); ++i) states[i + 1].szReader = seen.tokenReaders[i].c_str();
  for (SCARD_READERSTATE& state : states) state.dwCurrentState = SCARD_STATE_UNAWARE;
  // Where things are now: a change since the pass needs no wait.
  const LONG now = Pcsc().GetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
  // A service that keeps asking for a pass no pass can satisfy must not keep the thread
  // busy: after a few in a row it takes its polling pause first.
  const auto passNow = [&] {
    if (++eagerPasses_ <= kEagerPassLimit) return running_.load();
    eagerPasses_ = 0;
    return Pause(period);
  };
  // A service that ended is looked for at once: the next pass finds out and waits for it.
  if (ServiceEnded(now)) return passNow();
  if (now != SCARD_S_SUCCESS && now != SCARD_E_TIMEOUT) return Pause(period);
  if (ChangedSincePass(states, seen, withCard)) return passNow();
  eagerPasses_ = 0;
  for (SCARD_READERSTATE& state : states) state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  SCARD_READERSTATE& list = states[0];
  const bool listWatched = (list.dwEventState & SCARD_STATE_UNKNOWN) == 0;
  // The count this pass saw: where the service compares counts, a reader that came or
  // went since the listing ends the wait at once.
  if (listWatched) list.dwCurrentState = (static_cast<DWORD>(seen.total) << 16) | (list.dwCurrentState & 0xFFFF);
  // A recheck asked for meanwhile cancels only a wait that has begun.
  if (RecheckPending()) return running_;
  const LONG waited = WaitInService(context, states, listWatched ? kReaderWatchMs : period);
  if (ServiceEnded(waited)) return passNow();
  if (waited != SCARD_S_SUCCESS) return Pause(period);
  return running_;
}

// Whether the service's view (from a wait that returned at once) differs from the last
// pass: a card that came or went, or a reader count other than the listing's where the
// service gives one.
bool CMonitor::ChangedSincePass(const std::vector<SCARD_READERSTATE>& states, const ReaderListing& seen,
                                const std::set<std::string>& withCard) {
  const DWORD list = states[0].dwEventState;
  const DWORD counted = list >> 16;
  if ((list & SCARD_STATE_UNKNOWN) == 0 && counted != 0 && counted != seen.total) return true;
  for (size_t i = 1; i < states.size(); ++i) {
    const std::string& reader = seen.tokenReaders[i - 1];
    const bool present = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0;
    if (present != (withCard.count(reader) != 0)) return true;
    // A card taken out and put back (or swapped) since the pass: the service counted it.
    const auto events = seen.cardEvents.find(reader);
    if (present && events != seen.cardEvents.end() && events->second != states[i].dwEventState >> 16) return true;
  }
  return false;
}

// The blocking wait itself, which StopNotifier can cancel: success, or how the service
// failed.
LONG CMonitor::WaitInService(SCARDCONTEXT context, std::vector<SCARD_READERSTATE>& states, unsigned timeoutMs) {
  {
    std::lock_guard<std::mutex> hold(serviceWaitLock_);
    if (!running_) return SCARD_S_SUCCESS;
    serviceWaitContext_ = context;
    inServiceWait_ = true;
  }
  ++serviceWaits_;
  // A cancel that comes just before the wait begins is lost: StopThreads sends it again.
  const LONG rv = Pcsc().GetStatusChange(context, timeoutMs, states.data(), static_cast<DWORD>(states.size()));
  {
    std::lock_guard<std::mutex> hold(serviceWaitLock_);
    inServiceWait_ = false;
  }
  return rv == SCARD_E_TIMEOUT || rv == SCARD_E_CANCELLED ? SCARD_S_SUCCESS : rv;
}

bool CMonitor::ListReadersWithCard(std::set<std::string>* readers) {
  SCARDCONTEXT context = 0;
  if (Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  const LONG rv = ListTokenReaders(context, readers);
  Pcsc().ReleaseContext(context);
  return rv == SCARD_S_SUCCESS;
}

// The readers whose names carry a token model's prefix. No reader at all is an empty
// list, not a failure: that is how the last reader's removal shows.
LONG CMonitor::ListTokenReaders(SCARDCONTEXT context, std::set<std::string>* readers, ReaderListing* listing) {
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    DWORD size = 0;
    LONG rv = Pcsc().ListReaders(context, nullptr, nullptr, &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS) return rv;
    if (size == 0) return SCARD_S_SUCCESS;
    if (size > kMaxReaderListSize) return SCARD_E_INSUFFICIENT_BUFFER;
    std::vector<char> buffer(size + 1, '\0');  // one more NUL ends a list that lacks its own
    DWORD length = size;
    rv = Pcsc().ListReaders(context, nullptr, buffer.data(), &length);
    if (rv == SCARD_E_INSUFFICIENT_BUFFER) continue;  // a reader came between the two calls
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS) return rv;
    const char* next = buffer.data();
    const char* end = buffer.data() + (length < size ? length : size);
    while (next < end && *next != '\0') {
      const std::string name(next, strnlen(next, static_cast<size_t>(end - next)));
      next += name.size() + 1;
      if (listing != nullptr) ++listing->total;
      // A name the shared slot table cannot hold could not be told apart later.
      if (GetReaderDeviceCode(name) != kDeviceNone && name.size() < SharedSlotTable::kPathField) readers->insert(name);
    }
    if (listing != nullptr) listing->tokenReaders.assign(readers->begin(), readers->end());
    KeepReadersWithCard(context, readers, listing != nullptr ? &listing->cardEvents : nullptr);
    return SCARD_S_SUCCESS;
  }
  return SCARD_E_INSUFFICIENT_BUFFER;
}

// A token of these families is its reader's card: a reader whose card was taken out (a
// virtual reader stays listed then) has no token to report. When the service cannot say,
// every reader counts as holding its card.
void CMonitor::KeepReadersWithCard(SCARDCONTEXT context, std::set<std::string>* readers,
                                   std::map<std::string, DWORD>* cardEvents) {
  if (Pcsc().GetStatusChange == nullptr || readers->empty()) return;
  std::vector<SCARD_READERSTATE> states(readers->size());
  size_t i = 0;
  for (const std::string& name : *readers) {
    states[i].szReader = name.c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    ++i;
  }
  if (Pcsc().GetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size())) != SCARD_S_SUCCESS) return;
  std::set<std::string> withCard;
  for (const SCARD_READERSTATE& state : states) {
    if ((state.dwEventState & SCARD_STATE_PRESENT) == 0) continue;
    withCard.insert(state.szReader);
    // pcsc-lite counts every insertion and removal of the reader's card in the high word.
    if (cardEvents != nullptr) (*cardEvents)[state.szReader] = state.dwEventState >> 16;
  }
  *readers = std::move(withCard);
}

std::set<std::string> CMonitor::SwappedReaders(const std::set<std::string>& readers, const ReaderListing& listing,
                                               bool freshService) {
  std::set<std::string> rechecked;
  {
    std::lock_guard<std::mutex> hold(recheckLock_);
    rechecked.swap(recheck_);
  }
  std::set<std::string> swapped;
  std::lock_guard<std::mutex> hold(tableLock_);
  for (const auto& [slotId, entry] : devices_) {
    if (entry.devicePath.empty() || readers.count(entry.devicePath) == 0) continue;
    const auto before = reportedCardEvents_.find(entry.devicePath);
    const auto now = listing.cardEvents.find(entry.devicePath);
    const bool counted = before != reportedCardEvents_.end() && now != listing.cardEvents.end();
    if (freshService || rechecked.count(entry.devicePath) != 0 || (counted && before->second != now->second)) {
      swapped.insert(entry.devicePath);
    }
  }
  return swapped;
}

void CMonitor::ReportSwapped(const std::string& reader) {
  SlotEventRecord removal;
  SlotEventRecord arrival;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&reader](const auto& item) { return item.second.devicePath == reader; });
    if (found == devices_.end()) return;
    const DeviceEntry& entry = found->second;
    const auto slotId = static_cast<uint32_t>(entry.slotId);
    removal = SlotEventRecord{slotId, kSlotEventRemoved, 0, kDeviceNone, reader, entry.slotName};
    arrival = SlotEventRecord{slotId, kSlotEventArrived, 0, entry.deviceCode, reader, entry.slotName};
  }
  // The entry keeps the reader: the card in it now is reported into the same slot.
  Report(removal);
  Report(arrival);
}

void CMonitor::ScanPcscArrivals(const std::set<std::string>& readers) {
  for (const std::string& name : readers) OnDeviceArrived(name, GetReaderDeviceCode(name));
}

// Readers that have gone. USB devices (paths in the location form) are the USB thread's
// to report, whatever their device code.
void CMonitor::ScanPcscRemovals(const std::set<std::string>& readers) {
  std::vector<SlotEventRecord> removals;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    for (auto& [slotId, entry] : devices_) {
      if (entry.devicePath.empty() || IsUsbLocationText(entry.devicePath) || readers.count(entry.devicePath)) continue;
      removals.push_back(SlotEventRecord{static_cast<uint32_t>(slotId), kSlotEventRemoved, 0, kDeviceNone,
                                         entry.devicePath, entry.slotName});
      entry.devicePath.clear();
      entry.state = entry.previousState = kDeviceStateDetached;
    }
  }
  for (const SlotEventRecord& record : removals) Report(record);
}

bool CMonitor::OnDeviceArrived(const std::string& path, uint8_t deviceCode) {
  if (deviceCode == kDeviceNone) return false;
  SlotEventRecord record;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    DeviceEntry* target = nullptr;
    for (auto& [slotId, entry] : devices_) {
      if (entry.devicePath == path) return true;
      if (target == nullptr && entry.devicePath.empty()) target = &entry;
    }
    if (target == nullptr) {
      unsigned long slotId = 0;
      if (AllocateSlotId(&slotId) != 0) return false;  // every slot id in use: ignored
      target = &devices_[slotId];
      target->slotId = slotId;
      target->slotName = SlotName(slotId);
    }
    target->deviceCode = deviceCode;
    target->devicePath = path;
    target->state = target->previousState = kDeviceStateAttached;
    record = SlotEventRecord{static_cast<uint32_t>(target->slotId), kSlotEventArrived, 0, deviceCode, path,
                             target->slotName};
  }
  Report(record);
  return true;
}

unsigned long CMonitor::AllocateSlotId(unsigned long* slotId) const {
  if (devices_.empty()) return 1;
  for (const auto& [id, entry] : devices_) {
    if (entry.state == kDeviceStateDetached) {
      *slotId = id;
      return 0;
    }
  }
  for (unsigned long id = 1; id <= kMaxSlotId; ++id) {
    if (devices_.count(id) == 0) {
      *slotId = id;
      return 0;
    }
  }
  return 5;
}

bool CMonitor::ResolveVendorId(uint16_t* vendorId) const {
  if (options_.usbVendorId) {
    *vendorId = *options_.usbVendorId;
    return true;
  }
  return ConfiguredUsbVendorId(vendorId);
}

void CMonitor::WatchUsb(const std::function<void()>& firstPassDone) {
  // Without USB access (or without the vendor id) only this thread ends: the readers
  // are still watched.
  uint16_t vendorId = 0;
  std::unique_ptr<UsbWatcher> watcher;
  if (ResolveVendorId(&vendorId)) watcher = options_.usbFactory ? options_.usbFactory() : CreateSystemUsbWatcher();
  if (watcher != nullptr) {
    {
      std::lock_guard<std::mutex> hold(watcherLock_);
      watcher_ = watcher.get();
    }
    auto arrived = [this, vendorId](const UsbDeviceDescription& d) { OnUsbDeviceMatched(d, vendorId); };
    auto left = [this](const UsbDeviceDescription& d) { OnUsbDeviceRemoved(FormatUsbLocation(d.locationId)); };
    const bool armed = watcher->Watch(vendorId, kUsbProductBankToken, arrived, left) == 0 &&
                       watcher->Watch(vendorId, kUsbProductMassStorageToken, arrived, left) == 0;
    firstPassDone();
    // The thread sleeps in the backend until a device comes or goes (reported from inside
    // HandleEvents as it happens) or StopThreads interrupts the wait.
    while (armed && running_) {
      if (watcher->HandleEvents(kUsbWaitForever) != 0 && !Pause(kUsbRetryMs)) break;
    }
    std::lock_guard<std::mutex> hold(watcherLock_);
    watcher_ = nullptr;
  }
}

void CMonitor::OnUsbDeviceMatched(const UsbDeviceDescription& device, uint16_t vendorId) {
  if (device.firstInterfaceClass != kUsbClassMassStorage) return;
  const uint8_t code = GetDeviceCode(device.vendorId, device.productId, vendorId);
  if (code == kDevice5815UsbMass) massStorageToken_ = true;
  OnDeviceArrived(FormatUsbLocation(device.locationId), code);
}

void CMonitor::OnUsbDeviceRemoved(const std::string& location) {
  SlotEventRecord record;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    auto found = devices_.end();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->second.devicePath == location) {
        found = it;
        break;
      }
    }
    if (found == devices_.end()) return;
    DeviceEntry& entry = found->second;
    record = SlotEventRecord{static_cast<uint32_t>(entry.slotId), kSlotEventRemoved, 0, kDeviceNone, location,
                             entry.slotName};
    entry.devicePath.clear();
    entry.state = entry.previousState = kDeviceStateDetached;
  }
  Report(record);
}

void CMonitor::Report(const SlotEventRecord& record) {
  if (callback_ != nullptr) callback_(callbackUser_, &record);
}

void CMonitor::UpdateDevice(const std::string& path, unsigned long action, unsigned long slotId,
                            unsigned long deviceCode) {
  std::lock_guard<std::mutex> hold(tableLock_);
  if (!path.empty()) {
    for (auto& [id, entry] : devices_) {
      if (entry.devicePath != path) continue;
      if (action == kSlotEventRemoved) {
        entry.devicePath.clear();
        entry.state = entry.previousState = kDeviceStateDetached;
      }
      return;
    }
  }
  if (action != kSlotEventArrived || path.empty()) return;
  DeviceEntry& entry = devices_[slotId];
  entry.slotId = slotId;
  entry.devicePath = path;
  entry.state = entry.previousState = kDeviceStateAttached;
  entry.deviceCode = static_cast<uint8_t>(deviceCode);
  entry.slotName = SlotName(slotId);
}

std::map<unsigned long, DeviceEntry> CMonitor::CopyDeviceTable() const {
  std::lock_guard<std::mutex> hold(tableLock_);
  return devices_;
}
