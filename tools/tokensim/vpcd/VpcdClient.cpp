#include "VpcdClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tokensim {
namespace {

constexpr uint8_t kPowerOff = 0;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kReset = 2;
constexpr uint8_t kGetAtr = 4;
constexpr int kPollMs = 200;
// pcscd asks the driver for its card every 400 ms or so; a look comes this much later at
// the most.
constexpr auto kLookPeriod = std::chrono::milliseconds(400);
constexpr auto kLookMargin = std::chrono::milliseconds(150);
// Whatever the pace, the slot stays empty a little longer than one period.
constexpr auto kShortestAbsence = std::chrono::milliseconds(450);
// Without a look seen (the card never stayed in long enough), the card stays out this long.
constexpr auto kUnknownLook = std::chrono::milliseconds(900);

}  // namespace

VpcdClient::VpcdClient(Card5815& card, std::string host, uint16_t port, ApduLog* log)
    : card_(&card), host_(std::move(host)), port_(port), log_(log) {}

VpcdClient::~VpcdClient() { Disconnect(); }

bool VpcdClient::Step(Controls& controls) {
  if (controls.removeRequested.exchange(false) && inserted_) {
    inserted_ = false;
    removedAt_ = std::chrono::steady_clock::now();
    card_->Remove();
    // The reader sees the card go: the command it waits for fails there, which releases
    // a wedge. The card put back answers again.
    Disconnect();
    if (log_) log_->Note(wedged_ ? "wedged card removed from the reader" : "card removed from the reader");
    wedged_ = false;
    wedgeArmed_ = false;
  }
  if (!inserted_ && controls.insertRequested && std::chrono::steady_clock::now() < EmptySlotSeenAt()) {
    ::poll(nullptr, 0, 20);  // put back as soon as the reader has looked
    return true;
  }
  if (controls.insertRequested.exchange(false) && !inserted_) {
    inserted_ = true;
    if (controls.swapRequested.exchange(false) && spare_ != nullptr) {
      std::swap(card_, spare_);
      if (log_) log_->Note("the other card goes in");
    }
    card_->Insert();
    if (log_) log_->Note("card inserted into the reader");
  }
  if (!inserted_ || wedged_) {
    Nap();
    return true;
  }
  if (fd_ < 0 && !Connect()) {
    // The driver is not listening yet (pcscd starting) or went away: try again shortly.
    Nap();
    return true;
  }
  if (!Readable(kPollMs)) return true;
  if (!Serve()) {
    if (log_) log_->Note("reader connection closed: " + closeReason_);
    Disconnect();
  }
  return true;
}

// The reader asks the card for its answer to reset at every look, at its steady pace: the
// first look after the removal, which finds the slot empty, is the first look of that
// pace that comes after it.
std::chrono::steady_clock::time_point VpcdClient::EmptySlotSeenAt() const {
  if (lastLook_ == std::chrono::steady_clock::time_point{} || lastLook_ > removedAt_) return removedAt_ + kUnknownLook;
  auto look = lastLook_ + kLookPeriod;
  while (look <= removedAt_) look += kLookPeriod;
  return std::max(look + kLookMargin, removedAt_ + kShortestAbsence);
}

void VpcdClient::Nap() {
  // Unlike a sleep, the wait ends early when a signal comes (the handlers do not restart
  // calls): a card put back is in the reader at once.
  ::poll(nullptr, 0, kPollMs);
}

bool VpcdClient::Connect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(port_);
  if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &found) != 0) return false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  if (fd_ >= 0) {
    // A fresh connection is a card that has just been put into the reader.
    card_->Insert();
    if (log_) log_->Note("connected to the reader on port " + port);
  }
  return fd_ >= 0;
}

void VpcdClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool VpcdClient::Readable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, timeoutMs);
  return n > 0;
}

bool VpcdClient::ReadExact(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd_, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Broken(got == 0 ? "the driver closed it" : std::strerror(errno));
    done += static_cast<size_t>(got);
    AcknowledgeAtOnce();
  }
  return true;
}

void VpcdClient::AcknowledgeAtOnce() {
  // The reader driver writes a frame's length and its body as two sends. Its kernel holds
  // the body back until the length is acknowledged, and ours would delay that
  // acknowledgement by tens of milliseconds. Quick acknowledgement is not sticky on
  // Linux, so it is asked for again after every receive.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool VpcdClient::Broken(const char* reason) {
  closeReason_ = reason;
  return false;
}

bool VpcdClient::Send(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  frame.insert(frame.end(), message.begin(), message.end());
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Broken(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return true;
}

bool VpcdClient::Serve() {
  uint8_t lengthBytes[2];
  if (!ReadExact(lengthBytes, 2)) return false;
  const size_t length = static_cast<size_t>(lengthBytes[0]) << 8 | lengthBytes[1];
  std::vector<uint8_t> message(length);
  if (length != 0 && !ReadExact(message.data(), length)) return false;
  if (length == 1) {
    switch (message[0]) {
      // Logged: a reset or a power cycle drops what the card held in its volatile state
      // (selected files, verified PINs), which a test may need to see happen.
      case kPowerOff:
        if (log_) log_->Note("card powered off by the reader");
        card_->PowerOff();
        if (log_) log_->Note("reader powered the card off");
        return true;
      case kPowerOn:
        if (log_) log_->Note("card powered on by the reader");
        card_->PowerOn();
        if (log_) log_->Note("reader powered the card on");
        return true;
      case kReset:
        if (log_) log_->Note("card reset by the reader");
        card_->Reset();
        if (log_) log_->Note("reader reset the card");
        return true;
      case kGetAtr:
        lastLook_ = std::chrono::steady_clock::now();
        return Send(card_->Atr());
      default:
        if (log_) log_->Note("unknown reader control code " + std::to_string(message[0]));
        return true;
    }
  }
  // CLA INS ...: a command the wedge waits for is taken and never answered.
  if (wedgeArmed_ && message.size() >= 2 && (!wedgeIns_ || *wedgeIns_ == message[1])) {
    if (log_) log_->Note("the card stops answering");
    wedged_ = true;
    return true;
  }
  const auto answer = card_->Transmit(message);
  if (answer.empty() && !card_->IsPresent()) {
    // Pulled out instead of answering: out of the reader until it is put back.
    inserted_ = false;
    return Broken("the card was pulled out");
  }
  // A card that stays silent leaves the reader nothing to wait for: it drops out, as a
  // muted card does, and comes back on the next connection.
  if (answer.empty()) return Broken("the card stayed silent");
  return Send(answer);
}

}  // namespace tokensim
