/*
 * Runs the built tokensim program as a child process and plays the smart card reader it connects
 * to. FakeVpcd listens on a loopback port, the fixture starts the program with that port and a
 * temporary directory for its state and log, and CardApduClient sends its commands through
 * FakeVpcd::Exchange. The listener outlives each connection, so the same reader can take the
 * program back after a simulated removal and after a restart. Signals drive the program: SIGUSR1
 * and SIGUSR2 for removal and return, SIGTERM for the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "CardTestFixture.h"

extern char** environ;

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The reader's side of vpcd's protocol: it listens, the simulator connects, and every
// message is a 2-byte big-endian length and its bytes.
class FakeVpcd {
 public:
  FakeVpcd() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, so the kernel picks a free one and getsockname reads it
    // back. Listening starts here, before the program is spawned, so its connection can queue
    // until Accept is called.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~FakeVpcd() {
    Drop();
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }

  bool Accept() {
    // The old connection is closed first, so the reader holds at most one card at a time and a
    // failed wait leaves none.
    Drop();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    card_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return card_ >= 0;
  }
  void Drop() {
    if (card_ >= 0) ::close(card_);
    card_ = -1;
  }
  // Sends one message and, unless it is a control code without answer, reads the reply.
  std::optional<Bytes> Exchange(const Bytes& message, bool expectAnswer = true) {
    // The five bytes 80 EA 00 00 08 go out as 00 05 80 EA 00 00 08.
    Bytes frame = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    // MSG_NOSIGNAL turns a connection the program has closed into a failed send; without it
    // SIGPIPE could end the whole test run.
    if (::send(card_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return std::nullopt;
    if (!expectAnswer) return Bytes{};
    uint8_t head[2];
    if (!Read(head, 2)) return std::nullopt;
    // A head of 01 02 announces 258 bytes. A length of zero gives an empty answer, which differs
    // from the nullopt of a failed exchange.
    Bytes answer(static_cast<size_t>(head[0] << 8 | head[1]));
    if (!Read(answer.data(), answer.size())) return std::nullopt;
    return answer;
  }
  // True when the simulator closed its end.
  bool PeerClosed() {
    pollfd p{card_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    uint8_t b;
    // An orderly close makes the socket readable with nothing to read, so recv returns 0. A
    // leftover byte would make this false.
    return ::recv(card_, &b, 1, 0) == 0;
  }

 private:
  bool Read(uint8_t* out, size_t n) {
    size_t done = 0;
    // TCP may deliver a message in pieces, so reading goes on until n bytes are in. The 20 seconds
    // apply to each piece, not to the message.
    while (done < n) {
      pollfd p{card_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return false;
      const ssize_t got = ::recv(card_, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int listener_ = -1;
  int card_ = -1;
  uint16_t port_ = 0;
};

class TokensimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tokensim-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The program has to end before its files are removed, also when an assertion left the test
    // early; rmdir needs an empty directory.
    Stop();
    for (const char* name : {"/state", "/log"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }

  void Start(uint16_t port) {
    const std::string binary = std::string(TALMOR_TEST_BINARY_DIR) + "/tools/tokensim/tokensim";
    std::vector<std::string> args = {binary,
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "--settings",
                                     std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf",
                                     "--state",
                                     dir_ + "/state",
                                     "--log",
                                     dir_ + "/log"};
    // These pointers lead into the strings of args, so args must be complete by now and must not
    // change before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // Ends the program and reaps it. The result is its own exit code, or 128 plus the signal that
  // killed it: a program that did not handle SIGTERM would give 143, so the test's 0 shows a
  // regular exit. Without a running program it is -1, which makes a second call harmless.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(TokensimProgramTest, ServesTheReaderAndKeepsTheCard) {
  FakeVpcd reader;
  Start(reader.Port());
  ASSERT_TRUE(reader.Accept());
  const auto atr = reader.Exchange({0x04});
  ASSERT_TRUE(atr);
  EXPECT_EQ(*atr, Hex("3B0F006546530517030571DF0000000000"));
  ASSERT_TRUE(reader.Exchange({0x01}, false));
  const auto serial = reader.Exchange(Hex("80EA000008"));
  ASSERT_TRUE(serial);
  // Eight bytes of data, as the command's last byte asks, and two status bytes.
  EXPECT_EQ(serial->size(), 10u);

  // A whole formatting run through the socket; every change lands in the state file.
  CardApduClient client([&reader](const Bytes& apdu) { return reader.Exchange(apdu).value_or(Bytes{}); });
  CardApduClient::FormatPlan plan;
  plan.keys = ProjectCardKeys();
  ASSERT_EQ(client.Format(plan), 0x9000);
  ASSERT_EQ(client.SelectApplication(), 0x9000);
  // A wrong PIN on purpose: 63C5 means five tries left. This leaves a mark on the card that must
  // survive both the removal and the restart below.
  EXPECT_EQ(client.Verify(0x00, "0000"), 0x63C5);

  // Pulled out: the connection goes; put back: it comes again with the card unchanged.
  ::kill(pid_, SIGUSR1);
  // Signals are handled asynchronously; waiting for the close ensures that the removal has
  // happened before the card is put back.
  EXPECT_TRUE(reader.PeerClosed());
  ::kill(pid_, SIGUSR2);
  // The client's callback refers to reader, not to a socket, so it goes on working over the new
  // connection.
  ASSERT_TRUE(reader.Accept());
  ASSERT_TRUE(reader.Exchange({0x01}, false));
  ASSERT_EQ(client.SelectApplication(), 0x9000);
  EXPECT_EQ(client.PinInfo(0x00), 0x65);

  // A new run of the program reads the card back from its state file.
  EXPECT_EQ(Stop(), 0);
  Start(reader.Port());
  ASSERT_TRUE(reader.Accept());
  ASSERT_TRUE(reader.Exchange({0x01}, false));
  ASSERT_EQ(client.SelectApplication(), 0x9000);
  EXPECT_EQ(client.PinInfo(0x00), 0x65);
  EXPECT_EQ(client.Verify(0x00, plan.userPin), 0x9000);
  EXPECT_EQ(Stop(), 0);

  // Read after Stop, when the program has exited and writes no more to the log.
  std::ifstream in(dir_ + "/log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("80 EA 00 00 Le=8"), std::string::npos);
  EXPECT_NE(log.find("masked"), std::string::npos);
  // The digest is searched for in the spaced hex form that the log uses for commands; it must not
  // show up there.
  EXPECT_EQ(log.find(tokensim::HexCodec::Encode(CardApduClient::PinDigest(plan.userPin), " ")), std::string::npos);
}

}  // namespace
}  // namespace talmor::test
