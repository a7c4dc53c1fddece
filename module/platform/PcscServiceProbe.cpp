#include "platform/PcscServiceProbe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/ClockTime.h"
#include "platform/UniqueFd.h"

namespace {

// pcsc-lite's greeting: a header (the body's size and the command "version") and the
// client's protocol version, 4.4, all in host byte order. The service answers any
// version with its own.
constexpr uint32_t kVersionCommand = 0x11;
constexpr int32_t kProtocolMajor = 4;
constexpr int32_t kProtocolMinor = 4;

// The socket file of a service found silent: a service started anew makes a new one, which
// may take the same inode, but not at the same moment.
struct SilentService {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  std::chrono::steady_clock::time_point until{};
};

std::mutex g_silentLock;
SilentService g_silent;

bool SameFile(const struct stat& st, const SilentService& s) {
  return st.st_dev == s.device && st.st_ino == s.inode && st.st_ctim.tv_sec == s.changed.tv_sec &&
         st.st_ctim.tv_nsec == s.changed.tv_nsec;
}

bool RememberedSilent(const struct stat& st) {
  std::lock_guard<std::mutex> hold(g_silentLock);
  return SameFile(st, g_silent) && std::chrono::steady_clock::now() < g_silent.until;
}

void RememberSilent(const struct stat& st) {
  std::lock_guard<std::mutex> hold(g_silentLock);
  g_silent = SilentService{st.st_dev, st.st_ino, st.st_ctim,
                           std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(PcscServiceProbe::kSilentMemoryMs)};
}

bool SendGreeting(int fd) {
  unsigned char message[20];
  const uint32_t header[2] = {12, kVersionCommand};
  const int32_t version[3] = {kProtocolMajor, kProtocolMinor, 0};
  std::memcpy(message, header, sizeof header);
  std::memcpy(message + sizeof header, version, sizeof version);
  return send(fd, message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
}

// Whether anything comes back (an answer, or the connection closed) within the time.
bool Reacts(int fd, unsigned answerMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(MsLeftUntil(deadline)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // a broken connection is an answer of its own
  }
}

}  // namespace

PcscServiceProbe::Verdict PcscServiceProbe::Probe(const std::string& socketPath, unsigned answerMs) {
  struct stat st {};
  if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return Verdict::kMissing;
  if (RememberedSilent(st)) return Verdict::kSilent;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return Verdict::kMissing;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Verdict::kAnswers;  // nothing to tell by: pcsc-lite decides
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A full queue of connections is a service that takes none: as good as silent.
    if (errno == EAGAIN) {
      RememberSilent(st);
      return Verdict::kSilent;
    }
    return Verdict::kMissing;
  }
  if (!SendGreeting(fd.Get())) return Verdict::kAnswers;  // it hung up: alive enough to say so
  if (Reacts(fd.Get(), answerMs)) return Verdict::kAnswers;
  RememberSilent(st);
  return Verdict::kSilent;
}
