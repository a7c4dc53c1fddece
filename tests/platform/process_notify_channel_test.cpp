// The notification channel between real processes: registry, FIFOs, listener.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ByteUtils.h"
#include "support/IpcTestNames.h"
#include "platform/ProcessNotifyChannel.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/SlotTestEnvironment.h"

using talmor::test::ChildProcess;
using talmor::test::Signal;
using talmor::test::SlotTestEnvironment;

namespace {

// Upper limit for things that must happen. Checks that nothing arrives pass 300 ms instead,
// because they wait their full time whenever they succeed.
constexpr int kWaitMs = talmor::test::kPatienceMs;

// Frames a process received, in order.
struct Received {
  // Guards frames, which the callback fills while the test thread reads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> frames;

  // A plain function with a user pointer, as SetCallback takes no capturing lambda. It copies the
  // bytes, so a stored frame does not depend on the caller's buffer.
  static void Callback(void* user, const uint8_t* data, size_t length) {
    auto* self = static_cast<Received*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->frames.emplace_back(data, data + length);
    self->changed.notify_all();
  }
  // Returns true once at least count frames are there, also when they came before the call, since
  // the condition is checked under the lock before any waiting. False means the time ran out.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return frames.size() >= count; });
  }
  // Hands out a copy, so the caller can go through it without the lock while more frames arrive.
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> hold(lock);
    return frames;
  }
};

// A pipe that carries the frames a child received back to the parent.
class FramePipe {
 public:
  // Has to exist before the child starts, so that the child inherits both ends. The parent keeps
  // its write end open too, so a dead child causes no end of file and a read ends by its timeout.
  FramePipe() { (void)!pipe(fds_); }
  ~FramePipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Runs in the child. A pipe keeps no message boundaries, so the length goes first in four
  // little-endian bytes: "hello" travels as 05 00 00 00 and then its five letters.
  static void Forward(void* user, const uint8_t* data, size_t length) {
    auto* self = static_cast<FramePipe*>(user);
    uint8_t head[4];
    PutLEUInt32(head, static_cast<uint32_t>(length));
    (void)!write(self->fds_[1], head, 4);
    (void)!write(self->fds_[1], data, length);
  }
  // The next frame, or nothing within the time.
  bool Next(std::vector<uint8_t>* frame, int timeoutMs = kWaitMs) {
    uint8_t head[4];
    if (!ReadAll(head, 4, timeoutMs)) return false;
    // The length read from the head sets the size of the second read. A length of zero gives an
    // empty frame without another wait.
    frame->resize(GetLEUInt32(head));
    return ReadAll(frame->data(), frame->size(), timeoutMs);
  }

 private:
  // Loops because read may return fewer bytes than asked for. The timeout applies to each poll, so
  // a frame arriving in pieces can take longer than timeoutMs in total.
  bool ReadAll(uint8_t* out, size_t length, int timeoutMs) {
    size_t have = 0;
    while (have < length) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t got = read(fds_[0], out + have, length - have);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }
  int fds_[2];
};

class ProcessNotifyChannelTest : public ::testing::Test {
 protected:
  // The channel builds its shared objects from this name: the tests look up its registry as this
  // plus "_shm" and its mutex as this plus "_mtx".
  std::string Name() const { return env_.Base() + "_process_notify"; }

  // Both directories are set before Open, because Open settles the FIFO directory from them.
  // Returns Open's code, where 0 is success. The channel is then open but not registered; that
  // takes Start.
  unsigned long OpenChannel(ProcessNotifyChannel& channel) const {
    channel.SetFifoRoot(env_.FifoRoot());
    channel.SetRuntimeDirectory("");
    return channel.Open(Name().c_str());
  }

  // A registered child that forwards every frame it receives into pipe until told to
  // end; returned once it is registered.
  std::unique_ptr<ChildProcess> StartPeer(FramePipe& pipe, Signal& end, Signal* hold = nullptr) {
    // The peer's exit code is 1 when it could not open or start and 0 when it ended normally,
    // which the tests check through Wait.
    Signal ready;
    auto peer = std::make_unique<ChildProcess>([&, hold] {
      ProcessNotifyChannel channel;
      if (OpenChannel(channel) != 0 || channel.Start() != 0) return 1;
      struct Context {
        FramePipe* pipe;
        Signal* hold;
        bool first = true;
      } context{&pipe, hold};
      // The function has no captures, so the pipe, the hold signal and the first-call flag reach
      // it through the user pointer.
      channel.SetCallback(
          [](void* user, const uint8_t* data, size_t length) {
            auto* c = static_cast<Context*>(user);
            // Keeps the listener busy in its first callback while frames pile up.
            if (c->first && c->hold != nullptr) c->hold->WaitFor(kWaitMs);
            c->first = false;
            FramePipe::Forward(c->pipe, data, length);
          },
          &context);
      // Raised after SetCallback, so whatever the parent sends once StartPeer has returned finds
      // the callback in place.
      ready.Raise();
      // The limit lets the child end by itself if the test fails before it raises end.
      end.WaitFor(60000);
      return 0;
    });
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_TRUE(ready.WaitFor(kWaitMs));
    return peer;
  }

  unsigned long Count(ProcessNotifyChannel& channel) {
    // No test expects 99, so a GetCount that left the variable untouched would show.
    unsigned long count = 99;
    EXPECT_EQ(channel.GetCount(&count), 0u);
    return count;
  }

  bool FifoExists(const ProcessNotifyChannel& channel, pid_t pid) const {
    struct stat info{};
    // lstat looks at the name itself, so a link counts as present even if its target is gone.
    return lstat((channel.GetFifoDirectory() + channel.FifoName(pid)).c_str(), &info) == 0;
  }

  SlotTestEnvironment env_{"Chan"};
};

}  // namespace

TEST_F(ProcessNotifyChannelTest, SendChecksItsArgumentsAndDeliversUpToTheLimit) {
  FramePipe frames;
  Signal end;
  auto peer = StartPeer(frames, end);
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  ASSERT_EQ(channel.Start(), 0u);

  std::vector<uint8_t> data(2049);
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a lost or shifted piece
  // of the frame breaks the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Target 0 means every other registered process, and 3 is the code for a refused argument. The
  // limit is 2048 bytes of data, tested from both sides with 2048 and 2049.
  struct Case {
    const char* name;
    pid_t target;
    const void* data;
    size_t length;
    unsigned long expected;
  } cases[] = {
      {"own pid", getpid(), data.data(), 10, 3},
      {"no data", 0, nullptr, 10, 3},
      {"empty", 0, data.data(), 0, 3},
      {"one over the limit", 0, data.data(), 2049, 3},
      {"the limit", 0, data.data(), 2048, 0},
      {"one byte to the peer", peer->Pid(), data.data(), 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(channel.Send(c.target, c.data, c.length), c.expected) << c.name;

  // Only the two valid frames arrive, whole and in order.
  std::vector<uint8_t> frame;
  ASSERT_TRUE(frames.Next(&frame));
  EXPECT_EQ(frame, std::vector<uint8_t>(data.begin(), data.begin() + 2048));
  ASSERT_TRUE(frames.Next(&frame));
  EXPECT_EQ(frame, std::vector<uint8_t>(data.begin(), data.begin() + 1));
  // The refused cases ran first, so a frame that one of them sent to the peer would already have
  // failed the first comparison; this wait catches an extra copy of a valid frame.
  EXPECT_FALSE(frames.Next(&frame, 300));
  end.Raise();
  EXPECT_EQ(peer->Wait(), 0);
}

TEST_F(ProcessNotifyChannelTest, BroadcastReachesEveryOtherProcessOnceAndNeverTheSender) {
  FramePipe framesA, framesB;
  Signal endA, endB;
  auto a = StartPeer(framesA, endA);
  auto b = StartPeer(framesB, endB);

  // Declared before the channel and so destroyed after it, because the channel keeps a pointer to
  // it for the callback.
  Received own;
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  ASSERT_EQ(channel.Start(), 0u);
  channel.SetCallback(Received::Callback, &own);
  // The two peers and this process, which Start has registered.
  EXPECT_EQ(Count(channel), 3u);

  const uint8_t message[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(channel.Send(0, message, sizeof message), 0u);
  for (FramePipe* frames : {&framesA, &framesB}) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(frames->Next(&frame));
    EXPECT_EQ(frame, std::vector<uint8_t>(message, message + sizeof message));
    // A second copy would turn up within this wait, which is what proves "once".
    EXPECT_FALSE(frames->Next(&frame, 300));
  }
  // Checked last: by now both peers have their frame and two waits of 300 ms have passed, so a
  // frame sent back to this process would have had time to arrive.
  EXPECT_TRUE(own.Frames().empty());
  endA.Raise();
  endB.Raise();
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
}

TEST_F(ProcessNotifyChannelTest, ABurstWhileTheCallbackIsBusyLosesNothing) {
  FramePipe frames;
  Signal end, release;
  auto peer = StartPeer(frames, end, &release);
  ProcessNotifyChannel channel;
  // Sending needs an open channel and no Start, so this process stays out of the registry.
  ASSERT_EQ(OpenChannel(channel), 0u);

  // With its four-byte length each frame takes 68 bytes, so 300 of them come to 20400 bytes, which
  // fits the 65536 bytes a Linux pipe holds by default.
  constexpr uint32_t kFrames = 300;
  for (uint32_t i = 0; i < kFrames; ++i) {
    uint8_t message[64];
    std::memset(message, static_cast<int>(i), sizeof message);
    // The frame's number overwrites the first four bytes of the fill. Number 299 becomes 2B 01 00
    // 00, so frames past 255 stay distinct although the fill byte wraps.
    PutLEUInt32(message, i);
    ASSERT_EQ(channel.Send(0, message, sizeof message), 0u);
  }
  // Until now the peer has been stuck in its first callback, at most for kWaitMs, while the whole
  // burst was sent.
  release.Raise();
  for (uint32_t i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(frames.Next(&frame)) << "frame " << i;
    ASSERT_EQ(frame.size(), 64u);
    // Comparing with the running index finds a lost, repeated or reordered frame, not just a wrong
    // total.
    EXPECT_EQ(GetLEUInt32(frame.data()), i);
  }
  end.Raise();
  EXPECT_EQ(peer->Wait(), 0);
}

TEST_F(ProcessNotifyChannelTest, ADeadProcessIsDroppedByTheNextSendAndTheWalkGoesOn) {
  FramePipe framesLive, framesDead;
  Signal endLive, endDead;
  auto live = StartPeer(framesLive, endLive);
  auto dead = StartPeer(framesDead, endDead);
  const pid_t deadPid = dead->Pid();
  // A killed process cannot unregister, so its entry and its FIFO stay behind.
  dead->Kill();
  // Reaps the child; until then its pid would still be in the process table.
  dead->Wait();

  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  // GetCount reports the entries, dead ones included. The send below is what removes the dead one
  // and takes the count from 2 to 1.
  ASSERT_EQ(Count(channel), 2u);
  EXPECT_TRUE(FifoExists(channel, deadPid));
  const uint8_t message[] = {1, 2, 3};
  ASSERT_EQ(channel.Send(0, message, sizeof message), 0u);
  EXPECT_EQ(Count(channel), 1u);
  EXPECT_FALSE(FifoExists(channel, deadPid));
  std::vector<uint8_t> frame;
  ASSERT_TRUE(framesLive.Next(&frame));  // the live one, registered before, still got it
  EXPECT_EQ(frame.size(), 3u);
  endLive.Raise();
  EXPECT_EQ(live->Wait(), 0);
}

TEST_F(ProcessNotifyChannelTest, ALiveProcessWithoutAReaderStaysRegistered) {
  Signal registered, end;
  ChildProcess child([&] {
    ProcessNotifyChannel channel;
    if (OpenChannel(channel) != 0 || channel.Start() != 0) return 1;
    registered.Raise();
    end.WaitFor(60000);
    return 0;
  });
  ASSERT_TRUE(registered.WaitFor(kWaitMs));
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  // Its FIFO replaced by one that nobody reads: the process is alive all the same.
  const std::string fifo = channel.GetFifoDirectory() + channel.FifoName(child.Pid());
  // Unlinking takes away the name alone. Whatever the child has open is still the old FIFO, so the
  // new one has no reader.
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const uint8_t message[] = {9};
  // The frame reaches nobody and Send still answers 0: a missing reader is neither an error nor a
  // reason to drop a process that is alive.
  EXPECT_EQ(channel.Send(0, message, 1), 0u);
  unsigned long live = 0;
  EXPECT_EQ(channel.CountLive(&live), 0u);
  EXPECT_EQ(live, 1u);
  EXPECT_EQ(Count(channel), 1u);
  end.Raise();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ProcessNotifyChannelTest, CountLiveOnAnEmptyRegistryRemovesOnlyThisChannelsStaleFifos) {
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  const std::string dir = channel.GetFifoDirectory();
  // Nothing is registered, so a FIFO named for any pid is stale here, whatever the number.
  const std::vector<std::string> stale = {channel.FifoName(999999), channel.FifoName(0x7ffffff0)};
  // Near misses that have to survive: a foreign prefix, this channel's name with one more letter,
  // and this channel's name followed by something that is not a pid.
  const std::vector<std::string> kept = {"unrelated_0000abcd", Name() + "X_00001234", Name() + "_notapid1x"};
  for (const auto& name : stale) ASSERT_EQ(mkfifo((dir + name).c_str(), 0600), 0);
  for (const auto& name : kept) std::ofstream(dir + name) << "x";
  // A link with a matching name goes (the link, not its target).
  const std::string target = env_.FifoRoot() + "target";
  std::ofstream(target) << "keep me";
  ASSERT_EQ(symlink(target.c_str(), (dir + channel.FifoName(0x1234)).c_str()), 0);

  // Starts at 7, so the 0 expected below must have been written by the call.
  unsigned long live = 7;
  ASSERT_EQ(channel.CountLive(&live), 0u);
  EXPECT_EQ(live, 0u);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir + name)) << name;
  EXPECT_FALSE(std::filesystem::is_symlink(dir + channel.FifoName(0x1234)));
  EXPECT_TRUE(std::filesystem::exists(target));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir + name)) << name;
}

TEST_F(ProcessNotifyChannelTest, TheFifoDirectoryIsPrivateAndNeverFollowedThroughALink) {
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  ASSERT_EQ(channel.Start(), 0u);
  struct stat info{};
  ASSERT_EQ(lstat(channel.GetFifoDirectory().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask takes in the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The root is joined to the uid as plain text, so it has to end in its own slash. For uid 1000
  // the directory is the root followed by "1000/".
  EXPECT_EQ(channel.GetFifoDirectory(), env_.FifoRoot() + std::to_string(geteuid()) + "/");
  ASSERT_EQ(lstat((channel.GetFifoDirectory() + channel.FifoName(getpid())).c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A per-user directory that is a link elsewhere is never followed: the channel makes a
  // directory of its own beside it and nothing reaches the link's target.
  const std::string otherRoot = env_.FifoRoot() + "other/";
  ASSERT_EQ(mkdir(otherRoot.c_str(), 0700), 0);
  const std::string elsewhere = env_.FifoRoot() + "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // The link belongs to this user and leads to a 0700 directory, so being a link is the one thing
  // that speaks against it.
  ASSERT_EQ(symlink(elsewhere.c_str(), (otherRoot + std::to_string(geteuid())).c_str()), 0);
  ProcessNotifyChannel linked;
  linked.SetFifoRoot(otherRoot);
  linked.SetRuntimeDirectory("");
  ASSERT_EQ(linked.Open(Name().c_str()), 0u);
  // The name with the uid is taken by the link, so the channel adds ".1": for uid 1000 it uses
  // "1000.1/" beside it.
  EXPECT_EQ(linked.GetFifoDirectory(), otherRoot + std::to_string(geteuid()) + ".1/");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(ProcessNotifyChannelTest, AFullRegistryRefusesTheNextProcessAndStaysAsItWas) {
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  const int shm = talmor::test::RecordedSegment(Name() + "_shm");
  ASSERT_GE(shm, 0);
  auto* registry = static_cast<uint8_t*>(shmat(shm, nullptr, 0));
  // shmat reports failure as -1 and not as a null pointer.
  ASSERT_NE(registry, reinterpret_cast<uint8_t*>(-1));
  // The registry keeps its count at offset 2048 and the pids from 2052 on, four bytes each, so 500
  // entries end at 4052. They must name a live process, or Start could make room by dropping dead
  // ones.
  for (uint32_t i = 0; i < 500; ++i) PutLEUInt32(registry + 2052 + 4 * i, 1);  // init: alive
  PutLEUInt32(registry + 2048, 500);
  std::vector<uint8_t> before(registry, registry + 4096);

  // 6 is the code for a full registry. The comparison with the copy below shows that the attempt
  // changed none of the 4096 bytes.
  EXPECT_EQ(channel.Start(), 6u);
  EXPECT_FALSE(channel.IsRegistered());
  EXPECT_EQ(std::vector<uint8_t>(registry, registry + 4096), before);
  EXPECT_FALSE(FifoExists(channel, getpid()));
  // Empties the made-up registry again; with 500 processes apparently registered, closing the
  // channel would leave it behind.
  PutLEUInt32(registry + 2048, 0);
  shmdt(registry);
}

TEST_F(ProcessNotifyChannelTest, UnregisterAndTheLastCloseLeaveNothingBehind) {
  ProcessNotifyChannel never;
  ASSERT_EQ(OpenChannel(never), 0u);
  // 0 stands for this process. Unregistering without ever having started succeeds and changes
  // nothing.
  EXPECT_EQ(never.Unregister(0), 0u);
  EXPECT_EQ(Count(never), 0u);

  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  ASSERT_EQ(channel.Start(), 0u);
  // A second Start answers 1 and adds no second entry, as the count after it shows.
  EXPECT_EQ(channel.Start(), 1u);
  EXPECT_EQ(Count(channel), 1u);
  EXPECT_TRUE(FifoExists(channel, getpid()));
  never.Close();  // a process is still registered: the registry stays
  EXPECT_GE(talmor::test::RecordedSegment(Name() + "_shm"), 0);

  EXPECT_EQ(channel.Unregister(0), 0u);
  EXPECT_FALSE(channel.IsRegistered());
  EXPECT_FALSE(FifoExists(channel, getpid()));
  EXPECT_EQ(Count(channel), 0u);
  channel.Close();
  // With never closed and nobody registered, this was the last close, so both the segment and the
  // semaphore set must be gone. A negative id means that none is found.
  EXPECT_LT(talmor::test::RecordedSegment(Name() + "_shm"), 0);
  EXPECT_LT(talmor::test::RecordedSemaphoreSet(Name() + "_mtx"), 0);

  // Opened again: made afresh and empty.
  ProcessNotifyChannel again;
  ASSERT_EQ(OpenChannel(again), 0u);
  EXPECT_EQ(Count(again), 0u);
}

struct MalformedFrame {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST_F(ProcessNotifyChannelTest, FramesThatLieAboutTheirLengthAreDroppedAndTheNextIsRead) {
  Received received;
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  ASSERT_EQ(channel.Start(), 0u);
  channel.SetCallback(Received::Callback, &received);
  // Writes to the FIFO directly, since Send refuses such lengths. With O_NONBLOCK the open fails
  // at once when there is no reader, so a valid descriptor also shows that the listener has its
  // end open.
  const int fd = open((channel.GetFifoDirectory() + channel.FifoName(getpid())).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  // Builds a frame whose length field and real content can differ: frameOf(100, 10) is 64 00 00 00
  // and ten filler bytes, 90 short of what it announces.
  auto frameOf = [](uint32_t announced, size_t carried) {
    std::vector<uint8_t> bytes(4 + carried, 0xAB);
    PutLEUInt32(bytes.data(), announced);
    return bytes;
  };
  const MalformedFrame cases[] = {
      {"cut short", frameOf(100, 10)},
      {"length zero", frameOf(0, 6)},
      {"longer than the limit", frameOf(2049, 40)},
      {"half a length", {0x05, 0x00}},
  };
  unsigned long dropped = 0;
  for (const MalformedFrame& c : cases) {
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.name;
    ++dropped;
    // Waits up to 4 seconds for the drop to be counted. The good frame must not be written
    // earlier: a FIFO is a plain byte stream, so its 8 bytes could be taken for the missing rest
    // of the frame cut short.
    for (int i = 0; i < 400 && channel.DroppedFrames() < dropped; ++i) usleep(10000);
    ASSERT_EQ(channel.DroppedFrames(), dropped) << c.name;
    const std::vector<uint8_t> good = {4, 0, 0, 0, 'g', 'o', 'o', 'd'};
    ASSERT_EQ(write(fd, good.data(), good.size()), 8) << c.name;
    // Each round sends one bad and one good frame, so the number dropped is also the number of
    // good ones to expect.
    ASSERT_TRUE(received.WaitForCount(dropped)) << c.name;
    EXPECT_EQ(received.Frames().back(), std::vector<uint8_t>({'g', 'o', 'o', 'd'})) << c.name;
  }
  close(fd);
}

TEST_F(ProcessNotifyChannelTest, FramesBeforeTheCallbackIsSetAreKeptForIt) {
  Signal ready, sent, end;
  FramePipe frames;
  ChildProcess child([&] {
    ProcessNotifyChannel channel;
    if (OpenChannel(channel) != 0 || channel.Start() != 0) return 1;
    ready.Raise();
    if (!sent.WaitFor(kWaitMs)) return 2;
    // All three frames were sent before the signal; the pause gives the listener time to meet them
    // while no callback is set.
    usleep(100000);
    channel.SetCallback(FramePipe::Forward, &frames);
    end.WaitFor(60000);
    return 0;
  });
  ASSERT_TRUE(ready.WaitFor(kWaitMs));
  ProcessNotifyChannel channel;
  ASSERT_EQ(OpenChannel(channel), 0u);
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(channel.Send(0, &i, 1), 0u);
  sent.Raise();
  // The kept frames must come out in the order in which they were sent.
  for (uint8_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(frames.Next(&frame));
    EXPECT_EQ(frame, std::vector<uint8_t>({i}));
  }
  end.Raise();
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ProcessNotifyChannelFrames, AWriteToAClosedReaderFailsWithoutSignallingTheProcess) {
  // The default action of SIGPIPE would end this test program.
  signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only read end closed, a write fails with EPIPE and would normally raise SIGPIPE.
  close(fds[0]);
  const uint8_t frame[] = {1, 0, 0, 0, 'x'};
  EXPECT_FALSE(ProcessNotifyChannel::WriteFrame(fds[1], frame, sizeof frame));
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was merely blocked during the write would stay pending and strike once
  // unblocked, so none may be left.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(fds[1]);
}

// A desktop program and a cron job of one user: one has a private runtime directory in
// its environment, the other none. Both choose the same place from the uid and the file
// system, so a slot change one of them sends reaches the other.
TEST_F(ProcessNotifyChannelTest, ProcessesOfOneUserMeetWhateverTheirEnvironmentSays) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char pattern[] = "/tmp/talmor-xdg-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);  // 0700 and ours: what a session's runtime directory is
  const std::string xdg = pattern;
  FramePipe pipe;
  Signal ready, end;
  ChildProcess desktop([&] {
    // Changes the child's environment alone. Neither child uses OpenChannel, because that sets the
    // runtime directory itself and would hide the difference under test.
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    ProcessNotifyChannel channel;
    channel.SetFifoRoot(env_.FifoRoot());
    if (channel.Open(Name().c_str()) != 0 || channel.Start() != 0) return 1;
    channel.SetCallback(FramePipe::Forward, &pipe);
    ready.Raise();
    end.WaitFor(60000);
    return 0;
  });
  ASSERT_TRUE(ready.WaitFor(kWaitMs));
  ChildProcess cron([&] {
    unsetenv("XDG_RUNTIME_DIR");
    ProcessNotifyChannel channel;
    channel.SetFifoRoot(env_.FifoRoot());
    if (channel.Open(Name().c_str()) != 0) return 1;
    const std::string removal = "removed: BR xCask5815Auto 00 00, 中文槽 2026-12-17 05:06:59";
    return channel.Send(0, removal.data(), removal.size()) == 0 ? 0 : 2;
  });
  // The sender has ended before the frame is read, so delivery does not depend on its staying
  // alive.
  EXPECT_EQ(cron.Wait(), 0);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(pipe.Next(&frame));
  EXPECT_EQ(std::string(frame.begin(), frame.end()), "removed: BR xCask5815Auto 00 00, 中文槽 2026-12-17 05:06:59");
  end.Raise();
  EXPECT_EQ(desktop.Wait(), 0);
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal.
  std::filesystem::remove_all(xdg, ignored);
}
