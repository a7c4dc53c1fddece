// The connection between the framework library and the dialog program: message framing
// over a real socket pair, what ends a connection, and the program's start without a
// display.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/MessageChannel.h"
#include "DialogTestSupport.h"

namespace {

constexpr int kPatienceMs = 20000;

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  int fds[2] = {-1, -1};
};

std::vector<unsigned char> Frame(const std::vector<unsigned char>& body) {
  std::vector<unsigned char> frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<unsigned char>(body.size() >> (8 * i)));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

TEST(DialogChannel, MessagesArriveWholeHoweverTheBytesAreCut) {
  SocketPair pair;
  MessageChannel sender(pair.fds[0]);
  MessageChannel receiver(pair.fds[1]);
  const std::string pin("12\0\xff" "34", 6);
  ASSERT_TRUE(sender.Send(DialogMessage(DialogMessage::kPins, {pin, ""})));
  ASSERT_TRUE(sender.Send(DialogMessage(DialogMessage::kResult, {"15"})));
  DialogMessage got;
  ASSERT_EQ(receiver.Receive(got, kPatienceMs), MessageChannel::kReceived);
  EXPECT_EQ(got.type(), DialogMessage::kPins);
  EXPECT_EQ(got.fieldCount(), 2u);
  EXPECT_EQ(got.field(0), pin);
  EXPECT_EQ(got.field(1), "");
  ASSERT_EQ(receiver.Receive(got, kPatienceMs), MessageChannel::kReceived);
  EXPECT_EQ(got.number(0, -1), 15);
  EXPECT_EQ(got.number(1, -1), -1);
  EXPECT_EQ(receiver.Receive(got, 0), MessageChannel::kTimedOut);

  // One byte at a time from another thread.
  std::vector<unsigned char> encoded;
  DialogMessage(DialogMessage::kOpen, {"verify", "2052", "7", std::string(5000, 'x')}).EncodeTo(encoded);
  const std::vector<unsigned char> frame = Frame(encoded);
  std::thread trickle([&] {
    for (unsigned char byte : frame) ASSERT_EQ(write(pair.fds[0], &byte, 1), 1);
  });
  ASSERT_EQ(receiver.Receive(got, kPatienceMs), MessageChannel::kReceived);
  trickle.join();
  EXPECT_EQ(got.type(), DialogMessage::kOpen);
  EXPECT_EQ(got.field(3).size(), 5000u);
}

TEST(DialogChannel, MalformedOrOversizedInputEndsTheConnection) {
  const std::vector<std::vector<unsigned char>> frames = {
      Frame({0x7f}),                                 // unknown type
      Frame({}),                                     // empty message
      Frame({DialogMessage::kPin, 9, 0, 0, 0, 'a'}),  // field longer than the message
      Frame({DialogMessage::kPin, 1, 0}),            // field length cut short
      {0x01, 0x00, 0x10, 0x00},                      // announces 1 MiB + 1
  };
  for (const auto& bytes : frames) {
    SocketPair pair;
    MessageChannel receiver(pair.fds[1]);
    ASSERT_EQ(write(pair.fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    DialogMessage got;
    EXPECT_EQ(receiver.Receive(got, kPatienceMs), MessageChannel::kEnded);
    EXPECT_TRUE(receiver.ended());
    close(pair.fds[0]);
  }
}

TEST(DialogChannel, AGonePeerEndsReadsAndFailsSendsWithoutASignal) {
  SocketPair pair;
  MessageChannel channel(pair.fds[0]);
  close(pair.fds[1]);
  // A SIGPIPE would end this test program.
  EXPECT_FALSE(channel.Send(DialogMessage(DialogMessage::kClose)));
  DialogMessage got;
  EXPECT_EQ(channel.Receive(got, kPatienceMs), MessageChannel::kEnded);
}

// The program asked for a verify dialog; its exit status.
int RunProgram(const char* display) {
  talmor::test::DialogProgramRun program(display);
  program.channel().Send(DialogMessage(DialogMessage::kOpen, {"verify", "2052", "1", ""}));
  return program.Wait();
}

TEST(DialogProgramStart, WithoutAReachableDisplayTheProgramEndsWithItsOwnStatus) {
  EXPECT_EQ(RunProgram(nullptr), 3);
  EXPECT_EQ(RunProgram(":7391"), 3);  // no server there: no abort, the same status
}

}  // namespace
