// The device monitor over an in-process PC/SC service and USB bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/DeviceCodes.h"
#include "platform/CProcessMutex.h"
#include "slots/CMonitor.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakePcsc.h"
#include "support/FakeUsbBus.h"
#include "support/RefusedPathWatchCall.h"
#include "support/SlotEventRecorder.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::ChildProcess;
using talmor::test::Eventually;
using talmor::test::FakePcsc;
using talmor::test::FakeUsbBus;
using talmor::test::RefusedPathWatchCall;
using talmor::test::Signal;
using talmor::test::SlotEventRecorder;
using talmor::test::SlotTestEnvironment;

namespace {

constexpr uint16_t kVendor = 0x3B5D;
constexpr int kWaitMs = talmor::test::kPatienceMs;
const std::string kReaderA = "BR xCask5815Auto 00 00";
const std::string kReaderB = "BR xCask5815Auto 00 01";

UsbDeviceDescription UsbDevice(uint16_t product, uint32_t location, int interfaceClass = 8, uint16_t vendor = kVendor) {
  return UsbDeviceDescription{vendor, product, location, interfaceClass};
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePcsc::Instance().Reset();
    FakePcsc::Instance().SetSocketPath(socket_);
    FakePcsc::Install();
    FakeUsbBus::Instance().Reset();
  }
  void TearDown() override {
    monitor_.reset();
    FakePcsc::Restore();
  }

  MonitorOptions Options(UsbWatcherFactory factory) const {
    MonitorOptions options;
    options.ipcBase = env_.Base();
    options.usbFactory = std::move(factory);
    options.usbVendorId = kVendor;
    options.pcscPeriodMs = 20;
    options.serviceSocket = socket_;
    return options;
  }
  void Start(UsbWatcherFactory factory = FakeUsbBus::Instance().Factory()) {
    monitor_ = std::make_unique<CMonitor>(Options(std::move(factory)));
    ASSERT_EQ(monitor_->Start(SlotEventRecorder::Collect, &events_), 0u);
    ASSERT_EQ(monitor_->StartThreads(), 0u);
  }

  bool WaitForRecords(size_t count) { return events_.WaitFor(count, kWaitMs); }
  std::vector<SlotEventRecord> Records() { return events_.Records(); }
  // Lets some full passes go by (to show that nothing more is reported).
  void PassesGoBy(unsigned long count = 3) {
    const unsigned long from = monitor_->PcscPasses();
    ASSERT_TRUE(Eventually([&] { return monitor_->PcscPasses() >= from + count; }));
  }
  bool PassMutexFree(const char* suffix) {
    CProcessMutex pass;
    if (pass.Open(env_.Base() + suffix) != kIpcOk) return false;
    const bool free = Eventually([&] { return pass.TryLock() == kIpcOk; });
    pass.Unlock();
    return free;
  }

  SlotTestEnvironment env_{"Mon"};
  // Where the fake service keeps its socket: in folders of the test's own, made with it.
  const std::string socket_ = env_.FifoRoot() + "run/pcscd/pcscd.comm";
  std::unique_ptr<CMonitor> monitor_;
  SlotEventRecorder events_;
};

void ExpectRecord(const SlotEventRecord& r, uint32_t slot, uint32_t event, uint32_t code, const std::string& path) {
  EXPECT_EQ(r.slotId, slot);
  EXPECT_EQ(r.eventCode, event);
  EXPECT_EQ(r.deviceCode, code);
  EXPECT_EQ(r.devicePath, path);
  EXPECT_EQ(r.slotName, "QM SLOT " + std::to_string(slot));
  EXPECT_EQ(r.extra, 0u);
}

}  // namespace

TEST(MonitorCodes, ReaderPrefixesAndUsbProductsGiveTheirDeviceCodes) {
  const std::pair<const char*, uint8_t> readers[] = {
      {"BR xCask5815Auto 00 00", 13},      {"BR xCask4420Auto", 16},   {"BR Harbinger5810 Plov 01", 35},
      {"BR Harbinger5810 ZRB 00", 18},     {"BR Harbinger5810 ZRB HID 00", 18},
      {"BR xCask5815Aut", 0},              {"br xcask5815auto", 0},    {"Generic CCID Reader", 0},
      {"", 0},
  };
  for (const auto& [name, code] : readers) EXPECT_EQ(CMonitor::GetReaderDeviceCode(name), code) << name;

  const std::pair<uint16_t, uint8_t> products[] = {
      {0x0713, 35}, {0x0703, 36}, {0x0714, 18}, {0x0715, 34}, {0x0305, 16}, {0x0705, 17},
      {0x0701, 3},  {0x0702, 4},  {0x0401, 2},  {0x0803, 6},  {0x0801, 1},  {0x0704, 0},
  };
  for (const auto& [product, code] : products) {
    EXPECT_EQ(CMonitor::GetDeviceCode(kVendor, product, kVendor), code) << std::hex << product;
    EXPECT_EQ(CMonitor::GetDeviceCode(kVendor + 1, product, kVendor), 0) << "other vendor " << std::hex << product;
  }
}

TEST(MonitorCodes, UsbLocationIdPacksBusAndPortPath) {
  const struct {
    uint8_t bus;
    std::vector<uint8_t> ports;
    const char* text;
  } cases[] = {
      {1, {}, "01000000"},
      {3, {2}, "03200000"},
      {0x14, {1, 4, 2}, "14142000"},
      {2, {1, 2, 3, 4, 5, 6, 7}, "02123456"},  // deeper than six ports: the rest is left out
      {0xFA, {0x1F}, "faf00000"},              // a port above 15 keeps its low digit
  };
  for (const auto& c : cases) {
    const std::string text = FormatUsbLocation(UsbLocationId(c.bus, c.ports.data(), static_cast<int>(c.ports.size())));
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(IsUsbLocationText(text));
  }
  EXPECT_FALSE(IsUsbLocationText("BR xCask"));
  EXPECT_FALSE(IsUsbLocationText("0123ABCD"));
}

struct FirstPassCase {
  const char* name;
  void (*arrange)();
};

class MonitorFirstPass : public MonitorTest, public ::testing::WithParamInterface<FirstPassCase> {};

TEST_P(MonitorFirstPass, EndsOnTheFirstAttemptWhateverItFinds) {
  GetParam().arrange();
  Start();
  EXPECT_TRUE(PassMutexFree(kMonitorPcscPassSuffix));
  EXPECT_TRUE(PassMutexFree(kMonitorUsbPassSuffix));
  EXPECT_TRUE(monitor_->RunsPcscMonitor());  // and the thread goes on
  const auto table = monitor_->CopyDeviceTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(1).devicePath, "");
  EXPECT_EQ(table.at(1).slotName, "QM SLOT 1");
  EXPECT_EQ(table.at(1).state, kDeviceStateDetached);
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorFirstPass,
                         ::testing::Values(FirstPassCase{"NoReader", [] {}},
                                           FirstPassCase{"NoService", [] { FakePcsc::Instance().SetServiceUp(false); }},
                                           FirstPassCase{"ListingFails",
                                                         [] {
                                                           FakePcsc::Instance().AddReader("BR xCask5815Auto 00 00");
                                                           FakePcsc::Instance().FailSizeQueries(1000000, SCARD_F_COMM_ERROR);
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ReadersArriveLeaveAndFreeSlotsAreReused) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.AddReader(kReaderA);
  pcsc.AddReader("Generic CCID Reader 00 00");
  Start();
  ASSERT_TRUE(WaitForRecords(1));
  pcsc.AddReader(kReaderB);
  ASSERT_TRUE(WaitForRecords(2));
  pcsc.RemoveReader(kReaderA);
  ASSERT_TRUE(WaitForRecords(3));
  pcsc.AddReader("BR Harbinger5810 Plov 00");
  ASSERT_TRUE(WaitForRecords(4));
  // Every reader gone: the service answers "no readers", which is how the last removal shows.
  pcsc.RemoveReader(kReaderB);
  pcsc.RemoveReader("BR Harbinger5810 Plov 00");
  ASSERT_TRUE(WaitForRecords(6));
  PassesGoBy();

  const auto r = Records();
  ASSERT_EQ(r.size(), 6u);
  ExpectRecord(r[0], 1, kSlotEventArrived, kDevice5815Pcsc, kReaderA);  // the seed slot
  ExpectRecord(r[1], 2, kSlotEventArrived, kDevice5815Pcsc, kReaderB);
  ExpectRecord(r[2], 1, kSlotEventRemoved, 0, kReaderA);  // the removal names the reader
  ExpectRecord(r[3], 1, kSlotEventArrived, kDeviceBankToken, "BR Harbinger5810 Plov 00");
  ExpectRecord(r[4], 1, kSlotEventRemoved, 0, "BR Harbinger5810 Plov 00");
  ExpectRecord(r[5], 2, kSlotEventRemoved, 0, kReaderB);
}

TEST_F(MonitorTest, TheServiceComingLateRestartingAndFailingNeverEndsThePolling) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetServiceUp(false);
  pcsc.AddReader(kReaderA);
  Start();
  ASSERT_TRUE(PassMutexFree(kMonitorPcscPassSuffix));
  pcsc.SetServiceUp(true);
  ASSERT_TRUE(WaitForRecords(1));

  // A restart of the service: the old context is dead, a new one is made. The new
  // service powered the card up anew and knows none of the connections to it: the card
  // of the reader that is still there is reported gone and back, in its own slot.
  const int contexts = pcsc.EstablishedContexts();
  pcsc.SetServiceUp(false);
  pcsc.SetServiceUp(true);
  ASSERT_TRUE(Eventually([&] { return pcsc.EstablishedContexts() > contexts; }));
  ASSERT_TRUE(WaitForRecords(3));
  PassesGoBy();

  // A list that grows between its size query and its read.
  pcsc.GrowDuringNextListing(kReaderB);
  ASSERT_TRUE(WaitForRecords(4));

  // Failing size queries skip passes; the removal comes once a listing succeeds. A
  // failure that is not the service's end leaves the cards as they are.
  pcsc.FailSizeQueries(5, SCARD_F_INTERNAL_ERROR);
  pcsc.RemoveReader(kReaderA);
  ASSERT_TRUE(WaitForRecords(5));
  PassesGoBy();

  const auto r = Records();
  ASSERT_EQ(r.size(), 5u);
  ExpectRecord(r[0], 1, kSlotEventArrived, kDevice5815Pcsc, kReaderA);
  ExpectRecord(r[1], 1, kSlotEventRemoved, 0, kReaderA);
  ExpectRecord(r[2], 1, kSlotEventArrived, kDevice5815Pcsc, kReaderA);
  ExpectRecord(r[3], 2, kSlotEventArrived, kDevice5815Pcsc, kReaderB);
  ExpectRecord(r[4], 1, kSlotEventRemoved, 0, kReaderA);
}

TEST_F(MonitorTest, UsbTokensArriveAndLeaveByTheirLocation) {
  FakeUsbBus& bus = FakeUsbBus::Instance();
  bus.Plug({UsbDevice(0x0713, 0x01100000)});  // present before the monitor starts
  Start();
  ASSERT_TRUE(WaitForRecords(1));
  // In one batch: a device that is not mass storage is skipped, the next still comes.
  bus.Plug({UsbDevice(0x0713, 0x01200000, 3), UsbDevice(0x0703, 0x01300000),
            UsbDevice(0x0713, 0x01400000, 8, kVendor + 1), UsbDevice(0x0714, 0x01500000)});
  ASSERT_TRUE(WaitForRecords(2));
  bus.Unplug(0x01100000);
  ASSERT_TRUE(WaitForRecords(3));
  bus.Unplug(0x01200000);  // never reported, so nothing to remove
  bus.Plug({UsbDevice(0x0713, 0x01600000)});
  ASSERT_TRUE(WaitForRecords(4));
  PassesGoBy();  // the PC/SC scan, which lists no reader, leaves USB tokens alone

  const auto r = Records();
  ASSERT_EQ(r.size(), 4u);
  ExpectRecord(r[0], 1, kSlotEventArrived, kDeviceBankToken, "01100000");
  ExpectRecord(r[1], 2, kSlotEventArrived, kDevice5815UsbMass, "01300000");
  ExpectRecord(r[2], 1, kSlotEventRemoved, 0, "01100000");
  ExpectRecord(r[3], 1, kSlotEventArrived, kDeviceBankToken, "01600000");
}

TEST_F(MonitorTest, WithoutUsbAccessTheReadersAreStillWatched) {
  FakePcsc::Instance().AddReader(kReaderA);
  Start([] { return std::unique_ptr<UsbWatcher>(); });
  EXPECT_TRUE(PassMutexFree(kMonitorUsbPassSuffix));
  ASSERT_TRUE(WaitForRecords(1));
  ExpectRecord(Records()[0], 1, kSlotEventArrived, kDevice5815Pcsc, kReaderA);
}

TEST_F(MonitorTest, DevicesKnownFromAnotherProcessAreNotReportedAgain) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.AddReader(kReaderA);
  FakeUsbBus::Instance().Plug({UsbDevice(0x0713, 0x01100000)});
  monitor_ = std::make_unique<CMonitor>(Options(FakeUsbBus::Instance().Factory()));
  ASSERT_EQ(monitor_->Start(SlotEventRecorder::Collect, &events_), 0u);
  monitor_->UpdateDevice(kReaderA, kSlotEventArrived, 1, kDevice5815Pcsc);
  monitor_->UpdateDevice("01100000", kSlotEventArrived, 2, kDeviceBankToken);
  ASSERT_EQ(monitor_->StartThreads(), 0u);
  PassesGoBy();
  EXPECT_TRUE(Records().empty());

  // A removal mirrored from elsewhere frees the entry; the reader, still listed here, is
  // reported once more.
  monitor_->UpdateDevice(kReaderA, kSlotEventRemoved, 1, 0);
  ASSERT_TRUE(WaitForRecords(1));
  ExpectRecord(Records()[0], 1, kSlotEventArrived, kDevice5815Pcsc, kReaderA);
}

TEST_F(MonitorTest, WithEverySlotIdInUseANewDeviceIsIgnored) {
  monitor_ = std::make_unique<CMonitor>(Options(FakeUsbBus::Instance().Factory()));
  ASSERT_EQ(monitor_->Start(SlotEventRecorder::Collect, &events_), 0u);
  // USB tokens known from another process hold every id (the PC/SC scan leaves them).
  for (unsigned long id = 1; id <= 255; ++id) {
    monitor_->UpdateDevice(FormatUsbLocation(0x02000000u + id), kSlotEventArrived, id, 35);
  }
  FakePcsc::Instance().AddReader(kReaderA);
  ASSERT_EQ(monitor_->StartThreads(), 0u);
  PassesGoBy();
  EXPECT_TRUE(Records().empty());
  const auto table = monitor_->CopyDeviceTable();
  EXPECT_EQ(table.size(), 255u);
  for (const auto& [id, entry] : table) EXPECT_NE(entry.devicePath, kReaderA);
}

// A process of its own that holds both start mutexes, as a running monitor's does, until
// it is told to end (or is killed).
class StartMutexHolder {
 public:
  // With makeAnew, the holder removes both sets when told to end, makes them anew under
  // the same names, holds the new ones and says so, and ends when told again.
  StartMutexHolder(const std::string& base, bool makeAnew)
      : process_([this, base, makeAnew] {
          const std::string names[] = {base + kMonitorPcscStartSuffix, base + kMonitorUsbStartSuffix};
          CProcessMutex starts[2];
          for (int i = 0; i < 2; ++i) {
            if (starts[i].OpenOrCreate(names[i]) != kIpcOk || starts[i].Lock() != kIpcOk) return 1 + i;
          }
          holding_.Raise();
          release_.WaitFor(60000);
          if (!makeAnew) return 0;  // the system releases both
          for (int i = 0; i < 2; ++i) {
            if (starts[i].Destroy() != kIpcOk) return 3;
            if (starts[i].Create(names[i]) != kIpcOk || starts[i].Lock() != kIpcOk) return 4;
          }
          holding_.Raise();
          release_.WaitFor(60000);
          return 0;
        }) {}

  bool Holding() { return holding_.WaitFor(kWaitMs); }
  void Release() { release_.Raise(); }
  ChildProcess& Process() { return process_; }

 private:
  Signal holding_, release_;
  ChildProcess process_;
};

// The holder of a start mutex of this test's world, as the system names it: -1 when there
// is no such mutex.
pid_t StartMutexHolderPid(const std::string& name) {
  CProcessMutex start;
  return start.Open(name) == kIpcOk ? start.HolderPid() : -1;
}

// How the process that runs the monitor ends, and which call of the waiters' sleep the
// system refuses (none: they sleep on the holder's process descriptor).
enum class HolderEnd { kExits, kIsKilled, kMakesTheMutexesAnewThenExits };
struct TakeoverCase {
  const char* name;
  HolderEnd end;
  std::optional<RefusedPathWatchCall::Call> refused;
  friend void PrintTo(const TakeoverCase& c, std::ostream* out) { *out << c.name; }
};

class MonitorTakeover : public MonitorTest, public ::testing::WithParamInterface<TakeoverCase> {};

// While another process runs the monitor, this one's threads wait without reporting and
// without holding up C_Initialize, asleep (no look at the mutexes) where they can watch
// the holder. However that process ends, they take both parts over and report the reader.
TEST_P(MonitorTakeover, TheWaitingThreadsTakeOverWhenTheRunningMonitorsProcessEnds) {
  const TakeoverCase& c = GetParam();
  std::optional<RefusedPathWatchCall> refused;
  if (c.refused) refused.emplace(*c.refused);
  StartMutexHolder holder(env_.Base(), c.end == HolderEnd::kMakesTheMutexesAnewThenExits);
  ASSERT_TRUE(holder.Holding());
  FakePcsc::Instance().AddReader(kReaderA);
  Start();
  EXPECT_FALSE(monitor_->RunsPcscMonitor());
  EXPECT_FALSE(monitor_->RunsUsbMonitor());
  EXPECT_TRUE(PassMutexFree(kMonitorPcscPassSuffix));
  EXPECT_TRUE(PassMutexFree(kMonitorUsbPassSuffix));
  ASSERT_TRUE(Eventually([&] { return monitor_->StartMutexWaits() >= 2; }));
  if (!c.refused) {
    const unsigned long waits = monitor_->StartMutexWaits();
    usleep(500000);
    EXPECT_EQ(monitor_->StartMutexWaits(), waits) << "a waiting thread woke while the holder lived";
  }
  EXPECT_TRUE(Records().empty());

  switch (c.end) {
    case HolderEnd::kExits:
      holder.Release();
      break;
    case HolderEnd::kIsKilled:
      holder.Process().Kill();
      break;
    case HolderEnd::kMakesTheMutexesAnewThenExits:
      holder.Release();
      ASSERT_TRUE(holder.Holding());
      holder.Release();
      break;
  }
  const int status = holder.Process().Wait();
  EXPECT_EQ(status, c.end == HolderEnd::kIsKilled ? 128 + SIGKILL : 0);
  ASSERT_TRUE(WaitForRecords(1));
  ExpectRecord(Records()[0], 1, kSlotEventArrived, kDevice5815Pcsc, kReaderA);
  EXPECT_TRUE(monitor_->RunsPcscMonitor());
  EXPECT_TRUE(Eventually([&] { return monitor_->RunsUsbMonitor(); }));
  // The mutexes that a next process finds by name are the ones this process holds now.
  EXPECT_EQ(StartMutexHolderPid(env_.Base() + kMonitorPcscStartSuffix), getpid());
  EXPECT_EQ(StartMutexHolderPid(env_.Base() + kMonitorUsbStartSuffix), getpid());
}

using Call = RefusedPathWatchCall::Call;
INSTANTIATE_TEST_SUITE_P(Table, MonitorTakeover,
                         ::testing::Values(TakeoverCase{"Exits", HolderEnd::kExits, std::nullopt},
                                           TakeoverCase{"IsKilled", HolderEnd::kIsKilled, std::nullopt},
                                           TakeoverCase{"MakesTheMutexesAnewThenExits",
                                                        HolderEnd::kMakesTheMutexesAnewThenExits, std::nullopt},
                                           TakeoverCase{"IsKilledNoProcessDescriptor", HolderEnd::kIsKilled,
                                                        Call::kPidfdOpen},
                                           TakeoverCase{"IsKilledNoWakeDescriptor", HolderEnd::kIsKilled,
                                                        Call::kEventFd},
                                           TakeoverCase{"IsKilledPollFails", HolderEnd::kIsKilled, Call::kPoll}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopping ends the threads' wait for another process's monitor at once, whichever way
// they sleep: woken, not left to their next look.
class MonitorStopWhileWaiting : public MonitorTest,
                                public ::testing::WithParamInterface<std::optional<RefusedPathWatchCall::Call>> {};

TEST_P(MonitorStopWhileWaiting, StoppingJoinsThreadsThatWaitForAnotherProcess) {
  std::optional<RefusedPathWatchCall> refused;
  if (GetParam()) refused.emplace(*GetParam());
  StartMutexHolder holder(env_.Base(), false);
  ASSERT_TRUE(holder.Holding());
  Start();
  ASSERT_TRUE(Eventually([&] { return monitor_->StartMutexWaits() >= 2; }));
  // Well within the look the threads would otherwise sleep until.
  EXPECT_TRUE(monitor_->StopThreadsWithin(kWaitMs));
  EXPECT_FALSE(monitor_->RunsPcscMonitor());
  EXPECT_FALSE(monitor_->RunsUsbMonitor());
  holder.Release();
  EXPECT_EQ(holder.Process().Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorStopWhileWaiting,
                         ::testing::Values(std::nullopt, Call::kPidfdOpen, Call::kEventFd, Call::kPoll),
                         [](const auto& info) {
                           return std::string(info.param ? RefusedPathWatchCall::Name(*info.param) : "Watched");
                         });

// Without the service the PC/SC thread sleeps until the service's socket is made, in
// folders that need not exist yet: no attempt goes by while it sleeps, nor for a file of
// something else, and the service is found once it comes.
TEST_F(MonitorTest, WithoutTheServiceTheThreadSleepsUntilItsSocketComes) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetServiceUp(false);
  std::filesystem::remove_all(env_.FifoRoot() + "run");
  pcsc.AddReader(kReaderA);
  Start();
  ASSERT_TRUE(PassMutexFree(kMonitorPcscPassSuffix));
  ASSERT_TRUE(Eventually([&] { return monitor_->ServiceSocketWaits() >= 1; }));

  // Quiet: 25 polling periods of this monitor go by without an attempt.
  const int attempts = pcsc.EstablishCalls();
  const unsigned long waits = monitor_->ServiceSocketWaits();
  std::ofstream(env_.FifoRoot() + "run.lock").put('\n');
  usleep(500000);
  EXPECT_EQ(pcsc.EstablishCalls(), attempts);
  EXPECT_EQ(monitor_->ServiceSocketWaits(), waits);
  EXPECT_TRUE(Records().empty());

  pcsc.SetServiceUp(true);  // makes the folders and the socket
  ASSERT_TRUE(WaitForRecords(1));
  ExpectRecord(Records()[0], 1, kSlotEventArrived, 13, kReaderA);
}

// A socket that nothing answers on (left by a service that ended) is looked at a few times
// (a service still starting answers soon), then the thread sleeps until a service makes
// its socket anew.
TEST_F(MonitorTest, ASocketWithoutServiceIsLookedAtAFewTimesThenWaitedFor) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetServiceUp(false);
  std::ofstream(socket_).put('\n');
  pcsc.AddReader(kReaderA);
  Start();
  // Four short looks, then the wait without a limit.
  ASSERT_TRUE(Eventually([&] { return monitor_->ServiceSocketWaits() >= 5; }));
  const int attempts = pcsc.EstablishCalls();
  usleep(1000000);  // two of those looks' pauses
  EXPECT_EQ(pcsc.EstablishCalls(), attempts);

  pcsc.SetServiceUp(true);
  ASSERT_TRUE(WaitForRecords(1));
  ExpectRecord(Records()[0], 1, kSlotEventArrived, 13, kReaderA);
}

// Where the socket's place cannot be watched, or the watch breaks, the thread looks for
// the service now and then, and still finds it.
class MonitorCannotWatch : public MonitorTest, public ::testing::WithParamInterface<RefusedPathWatchCall::Call> {};

TEST_P(MonitorCannotWatch, TheServiceIsStillFound) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetServiceUp(false);
  pcsc.AddReader(kReaderA);
  RefusedPathWatchCall refused(GetParam());
  Start();
  ASSERT_TRUE(PassMutexFree(kMonitorPcscPassSuffix));
  // Something in the socket's folder, for a wait that reads what came.
  ASSERT_TRUE(Eventually([&] { return refused.Refusals() >= 1 || monitor_->ServiceSocketWaits() >= 1; }));
  std::ofstream(std::filesystem::path(socket_).parent_path() / "pcscd.pid").put('\n');
  ASSERT_TRUE(Eventually([&] { return refused.Refusals() >= 1; }));
  const int attempts = pcsc.EstablishCalls();
  ASSERT_TRUE(Eventually([&] { return pcsc.EstablishCalls() > attempts; }));  // it keeps looking
  pcsc.SetServiceUp(true);
  ASSERT_TRUE(WaitForRecords(1));
  ExpectRecord(Records()[0], 1, kSlotEventArrived, 13, kReaderA);
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorCannotWatch,
                         ::testing::ValuesIn(RefusedPathWatchCall::kEveryCall),
                         [](const auto& info) { return std::string(RefusedPathWatchCall::Name(info.param)); });

// The PC/SC thread sleeps in the service while nothing changes, whichever pcsc-lite the
// service behaves like (1.9 leaves the reader count out of its answers, 2 gives it), and
// every change of a card or a reader wakes it at once: no pass goes by while it sleeps,
// and each change is reported long before a watched wait would end by itself.
class MonitorServiceWaits : public MonitorTest, public ::testing::WithParamInterface<FakePcsc::Waits> {
 protected:
  // Until the thread sleeps in the service again after its last pass.
  bool Sleeping(int waitsBefore) {
    return Eventually([&] { return FakePcsc::Instance().StatusWaits() > waitsBefore; });
  }
};

TEST_P(MonitorServiceWaits, SleepInTheServiceAndWakeForEveryChange) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetWaits(GetParam());
  FakePcsc::Install();
  pcsc.AddReader(kReaderA);
  pcsc.AddReader(kReaderB);
  pcsc.SetCardPresent(kReaderB, false);
  Start();
  ASSERT_TRUE(WaitForRecords(1));
  ASSERT_TRUE(Sleeping(0));

  // Quiet: 25 polling periods of this monitor go by without a pass or a call.
  const unsigned long passes = monitor_->PcscPasses();
  const int calls = pcsc.StatusCalls();
  usleep(500000);
  EXPECT_EQ(monitor_->PcscPasses(), passes);
  EXPECT_EQ(pcsc.StatusCalls(), calls);

  struct Step {
    std::function<void()> change;
    uint32_t slot, event;
    const std::string& reader;
  };
  const Step steps[] = {
      {[&] { pcsc.SetCardPresent(kReaderB, true); }, 2, kSlotEventArrived, kReaderB},
      {[&] { pcsc.SetCardPresent(kReaderA, false); }, 1, kSlotEventRemoved, kReaderA},
      {[&] { pcsc.RemoveReader(kReaderB); }, 2, kSlotEventRemoved, kReaderB},
      {[&] { pcsc.AddReader(kReaderB); }, 1, kSlotEventArrived, kReaderB},
  };
  size_t expected = 1;
  for (const Step& step : steps) {
    const int waits = pcsc.StatusWaits();
    step.change();
    ASSERT_TRUE(WaitForRecords(++expected)) << "change " << expected - 1 << " was not seen";
    const SlotEventRecord record = Records().back();
    EXPECT_EQ(record.slotId, step.slot);
    EXPECT_EQ(record.eventCode, step.event);
    EXPECT_EQ(record.devicePath, step.reader);
    ASSERT_TRUE(Sleeping(waits));
  }
  EXPECT_EQ(Records().size(), expected);
}

// A card taken out and put back, or swapped for another, between two looks of the monitor
// shows present at both: the service's count of card events tells, and the card is
// reported gone and back in its own slot.
TEST_P(MonitorServiceWaits, ACardSwappedBetweenTwoLooksIsReportedGoneAndBack) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetWaits(GetParam());
  FakePcsc::Install();
  pcsc.AddReader(kReaderA);
  pcsc.AddReader(kReaderB);
  for (const std::string& reader : {kReaderA, kReaderB}) {
    // Counts of card events above 0, as readers have whose card came after the service.
    pcsc.SetCardPresent(reader, false);
    pcsc.SetCardPresent(reader, true);
  }
  Start();
  ASSERT_TRUE(WaitForRecords(2));
  ASSERT_TRUE(Sleeping(0));
  for (const std::string& reader : {kReaderB, kReaderA, kReaderB}) {
    const size_t before = Records().size();
    const int waits = pcsc.StatusWaits();
    pcsc.SwapCard(reader);
    ASSERT_TRUE(WaitForRecords(before + 2)) << reader;
    const auto r = Records();
    const uint32_t slot = reader == kReaderA ? 1 : 2;
    ExpectRecord(r[before], slot, kSlotEventRemoved, 0, reader);
    ExpectRecord(r[before + 1], slot, kSlotEventArrived, kDevice5815Pcsc, reader);
    ASSERT_TRUE(Sleeping(waits));
  }
  // A process whose token found another card in the reader (one the service never saw
  // change) has the reader looked at again: reported gone and back the same way.
  const int waits = pcsc.StatusWaits();
  monitor_->RequestRecheck(kReaderB);
  ASSERT_TRUE(WaitForRecords(10));
  const auto r = Records();
  ExpectRecord(r[8], 2, kSlotEventRemoved, 0, kReaderB);
  ExpectRecord(r[9], 2, kSlotEventArrived, kDevice5815Pcsc, kReaderB);
  ASSERT_TRUE(Sleeping(waits));
  PassesGoBy(0);
  EXPECT_EQ(Records().size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(PcscLite, MonitorServiceWaits,
                         ::testing::Values(FakePcsc::Waits::kPcscLite19, FakePcsc::Waits::kPcscLite2),
                         [](const auto& info) {
                           return std::string(info.param == FakePcsc::Waits::kPcscLite19 ? "Version19" : "Version2");
                         });

// Stopping ends a thread asleep in the service even when the cancel comes before the wait
// has begun (pcsc-lite loses such a cancel), and one asleep until the missing service's
// socket comes: the monitor stops at every moment of its life.
TEST_F(MonitorTest, StoppingNeverHangsOnALostCancel) {
  FakePcsc& pcsc = FakePcsc::Instance();
  pcsc.SetWaits(FakePcsc::Waits::kPcscLite19);
  FakePcsc::Install();
  pcsc.AddReader(kReaderA);
  unsigned long socketWaits = 0;
  for (int round = 0; round < 40; ++round) {
    pcsc.SetServiceUp(round % 2 == 0);
    Start();
    usleep(static_cast<useconds_t>(round / 2 * 500));
    EXPECT_TRUE(monitor_->StopThreadsWithin(kWaitMs)) << "round " << round;
    socketWaits += monitor_->ServiceSocketWaits();
    monitor_.reset();
  }
  EXPECT_GT(socketWaits, 0u);
}
