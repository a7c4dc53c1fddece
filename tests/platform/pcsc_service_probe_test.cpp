// The probe that finds out whether the PC/SC service answers before pcsc-lite waits for it
// without a limit: real Unix sockets with a listener that answers, hangs up, or takes the
// connection and never says a word.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/PcscServiceProbe.h"
#include "platform/UniqueFd.h"
#include "support/TempDirectory.h"

using Verdict = PcscServiceProbe::Verdict;

namespace {

// A listener on a socket of the test's own that does one thing with every connection.
class Listener {
 public:
  enum class Behaviour { kAnswer, kHangUp, kSilent };

  Listener(const std::string& path, Behaviour behaviour) : behaviour_(behaviour) {
    fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_.Get(), 8) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  int Connections() const { return connections_.load(); }

 private:
  void Serve() {
    for (;;) {
      UniqueFd client(accept(fd_.Get(), nullptr, nullptr));
      if (stop_ || !client.Valid()) return;
      ++connections_;
      unsigned char greeting[20];
      if (behaviour_ == Behaviour::kSilent) {
        silent_.Reset(client.Get() >= 0 ? dup(client.Get()) : -1);  // kept open, never answered
        continue;
      }
      if (recv(client.Get(), greeting, sizeof greeting, MSG_WAITALL) != static_cast<ssize_t>(sizeof greeting)) continue;
      if (behaviour_ == Behaviour::kAnswer) send(client.Get(), greeting + 8, 12, MSG_NOSIGNAL);
    }
  }

  Behaviour behaviour_;
  UniqueFd fd_;
  UniqueFd silent_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

class PcscServiceProbeTest : public ::testing::Test {
 protected:
  talmor::test::TempDirectory dir_{"pcsc-probe"};
};

}  // namespace

TEST_F(PcscServiceProbeTest, AServiceThatAnswersOrHangsUpIsAlive) {
  for (const auto behaviour : {Listener::Behaviour::kAnswer, Listener::Behaviour::kHangUp}) {
    const std::string path = dir_.File(behaviour == Listener::Behaviour::kAnswer ? "answers" : "hangs-up");
    const Listener listener(path, behaviour);
    EXPECT_EQ(PcscServiceProbe::Probe(path), Verdict::kAnswers);
    EXPECT_EQ(listener.Connections(), 1);
  }
}

TEST_F(PcscServiceProbeTest, NoSocketOrNobodyListeningIsMissing) {
  EXPECT_EQ(PcscServiceProbe::Probe(dir_.File("none")), Verdict::kMissing);
  std::ofstream(dir_.File("plain file")) << "not a socket";
  EXPECT_EQ(PcscServiceProbe::Probe(dir_.File("plain file")), Verdict::kMissing);
  // A socket a service left behind when it ended: nobody takes the connection.
  const std::string left = dir_.File("left behind");
  {
    const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, left.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_EQ(PcscServiceProbe::Probe(left), Verdict::kMissing);
}

// A service that takes the connection and hangs is found out within the bound, and then
// taken as silent at once for a while, as long as its socket is the same: a process whose
// every call needs a context does not wait the bound each time. A service started anew
// (a new socket at the same place) is asked again.
TEST_F(PcscServiceProbeTest, AServiceThatNeverAnswersIsSilentWithinTheBound) {
  const std::string path = dir_.File("hung");
  {
    const Listener hung(path, Listener::Behaviour::kSilent);
    EXPECT_EQ(PcscServiceProbe::Probe(path, 200), Verdict::kSilent);
    EXPECT_EQ(PcscServiceProbe::Probe(path, 200), Verdict::kSilent);
    EXPECT_EQ(hung.Connections(), 1) << "the second probe was answered from memory";
  }
  unlink(path.c_str());
  const Listener restarted(path, Listener::Behaviour::kAnswer);
  EXPECT_EQ(PcscServiceProbe::Probe(path, 200), Verdict::kAnswers);
}
