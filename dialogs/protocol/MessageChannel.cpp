/*
 * Carries messages over a stream socket, which keeps no message boundaries, by putting a length
 * before each one. Send builds a whole frame and writes until it is gone. Receive collects
 * whatever arrives in buffer_ and has TakeBuffered cut off one message at a time, so bytes of a
 * following message wait for the next call. A bad length, a bad body or a closed peer leads to
 * End, after which Receive reports only kEnded; Send uses neither buffer_ nor ended_.
 */
#include "protocol/MessageChannel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr std::size_t kLengthSize = 4;

long RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left.count() : 0;
}

}  // namespace

MessageChannel::MessageChannel(int fd) : fd_(fd) {}

MessageChannel::~MessageChannel() {
  WipeBytes(buffer_.data(), buffer_.size());
  if (fd_ >= 0) close(fd_);
}

bool MessageChannel::Send(const DialogMessage& message) {
  // Room for the length comes first and is filled in once the encoded size is known: a kClose
  // without fields becomes 01 00 00 00 03.
  std::vector<unsigned char> frame(kLengthSize);
  message.EncodeTo(frame);
  const std::size_t size = frame.size() - kLengthSize;
  for (std::size_t i = 0; i < kLengthSize; ++i) frame[i] = static_cast<unsigned char>(size >> (8 * i));
  std::size_t sent = 0;
  bool ok = true;
  while (sent < frame.size()) {
    // The socket may take only part of the frame, so the loop goes on from the first unsent byte.
    const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  WipeBytes(frame.data(), frame.size());
  return ok;
}

bool MessageChannel::TakeBuffered(DialogMessage& out) {
  if (buffer_.size() < kLengthSize) return false;
  std::size_t size = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i) size |= static_cast<std::size_t>(buffer_[i]) << (8 * i);
  if (size == 0 || size > DialogMessage::kMaxSize) {
    End();
    return false;
  }
  // Not an error: the rest of the message has yet to arrive, and the buffer is kept as it is.
  if (buffer_.size() < kLengthSize + size) return false;
  const bool decoded = DialogMessage::Decode(buffer_.data() + kLengthSize, size, out);
  WipeBytes(buffer_.data(), kLengthSize + size);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(kLengthSize + size));
  if (!decoded) End();
  return decoded;
}

void MessageChannel::End() {
  ended_ = true;
  WipeBytes(buffer_.data(), buffer_.size());
  buffer_.clear();
}

MessageChannel::ReceiveResult MessageChannel::Receive(DialogMessage& out, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (ended_) return kEnded;
    if (TakeBuffered(out)) return kReceived;
    // TakeBuffered also returns false when it ended the channel, which must not be mistaken for an
    // incomplete message.
    if (ended_) return kEnded;
    pollfd p{fd_, POLLIN, 0};
    // Worked out anew on each round, so interruptions and partial messages do not extend the
    // caller's timeout.
    const int wait = timeoutMs < 0 ? -1 : static_cast<int>(RemainingMs(deadline));
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      End();
      return kEnded;
    }
    if (ready == 0) return kTimedOut;
    unsigned char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      End();
      return kEnded;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    WipeBytes(chunk, static_cast<std::size_t>(n));
    // An accepted length is at most kMaxSize, so a buffer this full holds the whole first message;
    // failure below means that its length or body is bad.
    if (buffer_.size() > DialogMessage::kMaxSize + kLengthSize) {
      // More than one message's worth without a whole message: a misbehaving peer.
      if (!TakeBuffered(out)) {
        End();
        return kEnded;
      }
      return kReceived;
    }
  }
}
