/*
 * Packs and unpacks the fields of a message, moves whole frames over a stream socket, and opens
 * the client and listening sockets of the bus. A payload is built with PayloadWriter, sent by
 * SendFrame, rebuilt by ReceiveFrame on the other side and taken apart with PayloadReader in the
 * same field order. The stream has no message borders of its own, so after a failed send or
 * receive the place in it is lost and the connection should be given up.
 */
#include "tokensim/usb/UsbSimProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tokensim::usb {

PayloadWriter& PayloadWriter::U8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
PayloadWriter& PayloadWriter::U16(uint16_t v) {
  // Low byte first whatever the host's own byte order: 0x0702 goes out as 02 07.
  for (int i = 0; i < 2; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
PayloadWriter& PayloadWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
PayloadWriter& PayloadWriter::Bytes(const std::vector<uint8_t>& v) {
  // The length comes first so that the reader knows where the string ends; three bytes take seven
  // in the payload, and an empty string takes four.
  U32(static_cast<uint32_t>(v.size()));
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}
PayloadWriter& PayloadWriter::Text(const std::string& v) { return Bytes(std::vector<uint8_t>(v.begin(), v.end())); }
PayloadWriter& PayloadWriter::Device(const DeviceInfo& d) {
  return U16(d.vendorId).U16(d.productId).U32(d.locationId).U8(d.interfaceClass);
}

bool PayloadReader::Take(size_t n, const uint8_t** p) {
  // at_ never passes the size, so the subtraction cannot wrap, while at_ + n could for a huge n.
  // Once ok_ is false every later read fails too, so callers may read all fields and check Ok()
  // once at the end.
  if (!ok_ || data_.size() - at_ < n) {
    ok_ = false;
    return false;
  }
  *p = data_.data() + at_;
  at_ += n;
  return true;
}
uint8_t PayloadReader::U8() {
  const uint8_t* p = nullptr;
  return Take(1, &p) ? p[0] : 0;
}
uint16_t PayloadReader::U16() {
  const uint8_t* p = nullptr;
  if (!Take(2, &p)) return 0;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t PayloadReader::U32() {
  const uint8_t* p = nullptr;
  if (!Take(4, &p)) return 0;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
std::vector<uint8_t> PayloadReader::Bytes() {
  const uint32_t n = U32();
  const uint8_t* p = nullptr;
  // The length is checked against what is left before memory is taken for it. If the length itself
  // could not be read, n is 0 but Take still fails, because ok_ is already false.
  if (!Take(n, &p)) return {};
  return std::vector<uint8_t>(p, p + n);
}
std::string PayloadReader::Text() {
  const std::vector<uint8_t> bytes = Bytes();
  return std::string(bytes.begin(), bytes.end());
}
DeviceInfo PayloadReader::Device() {
  DeviceInfo d;
  d.vendorId = U16();
  d.productId = U16();
  d.locationId = U32();
  d.interfaceClass = U8();
  return d;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // process by default.
    const ssize_t rc = ::send(fd, p, n, MSG_NOSIGNAL);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // send may accept fewer bytes than offered, so the loop goes on with the rest.
    p += rc;
    n -= static_cast<size_t>(rc);
  }
  return true;
}

// Reads exactly n bytes before the deadline (none when timeoutMs is negative).
bool ReadAll(int fd, uint8_t* p, size_t n, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so signals and data that trickles in do not extend the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (n > 0) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t rc = ::recv(fd, p, n, 0);
    if (rc < 0 && errno == EINTR) continue;
    // Zero from recv means that the peer closed the stream, here before all n bytes came.
    if (rc <= 0) return false;
    p += rc;
    n -= static_cast<size_t>(rc);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, Message type, const std::vector<uint8_t>& payload) {
  // The type byte counts towards the limit, so a payload holds at most kMaxFrame - 1 = 1048575
  // bytes.
  if (payload.size() + 1 > kMaxFrame) return false;
  std::vector<uint8_t> frame;
  frame.reserve(payload.size() + 5);
  // The length covers the type and the payload but not itself: a payload of 3 bytes gives length 4
  // and 8 bytes on the wire.
  const uint32_t length = static_cast<uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(length >> (8 * i)));
  frame.push_back(static_cast<uint8_t>(type));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReceiveFrame(int fd, Message* type, std::vector<uint8_t>* payload, int timeoutMs) {
  uint8_t header[5];
  if (!ReadAll(fd, header, sizeof header, timeoutMs)) return false;
  const uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                          uint32_t{header[3]} << 24;
  // Length 0 would leave no room for the type and make length - 1 below wrap; the upper limit is
  // checked before the payload is allocated.
  if (length == 0 || length > kMaxFrame) return false;
  *type = static_cast<Message>(header[4]);
  payload->assign(length - 1, 0);
  return payload->empty() || ReadAll(fd, payload->data(), payload->size(), timeoutMs);
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must be shorter than the field, so that a zero byte from the memset still ends it.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

int ConnectToBus(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListenOnBus(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = "socket path too long or empty: " + path;
    return -1;
  }
  // A socket left by a bus that ended without removing it; only a socket is removed.
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link counts as something other than a socket and
  // is left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    // A successful connect shows that a live bus serves the path. If it fails, the file is taken
    // as left over and unlinked, since bind refuses a path that exists.
    const int probe = ConnectToBus(path);
    if (probe >= 0) {
      ::close(probe);
      *error = "another bus serves " + path;
      return -1;
    }
    ::unlink(path.c_str());
  }
  // The mode is set between bind and listen: until listen, connects are refused, so no client gets
  // in under the wider mode.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Only this user's processes reach the bus (its directory is the user's alone too).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 64) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tokensim::usb
