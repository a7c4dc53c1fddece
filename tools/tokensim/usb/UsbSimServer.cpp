/*
 * Serves a SimUsbBus over a Unix socket, with one thread that accepts and one thread for each
 * connection. Serve reads frames one by one and Handle passes each to the watch, open, device or
 * control handler, which answers before the next frame is read. Watch events are the exception:
 * they are sent from whichever thread changed the bus, so every frame goes through Send and its
 * lock. connectionsLock_ guards the list of connections and the closing of their sockets, and must
 * not be held while a connection's thread is joined.
 */
#include "tokensim/usb/UsbSimServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tokensim::usb {

UsbSimServer::UsbSimServer(SimUsbBus& bus, DeviceFactory factory, Note note)
    : bus_(bus), factory_(std::move(factory)), note_(std::move(note)) {}

// Runs on the connections' threads, so note_ can be called from several at once; it may also be
// empty.
void UsbSimServer::Log(const Connection* c, const std::string& text) const {
  if (note_) note_("connection " + std::to_string(c->id) + ": " + text);
}

UsbSimServer::~UsbSimServer() { Stop(); }

bool UsbSimServer::Start(const std::string& socketPath, std::string* error) {
  listenFd_ = ListenOnBus(socketPath, error);
  if (listenFd_ < 0) return false;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  path_ = socketPath;
  // The thread starts last because AcceptLoop uses both listenFd_ and the wake pipe from its first
  // round.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// listenFd_ doubles as the mark of a running server, so a Stop before Start, or the destructor
// after a Stop, returns at once. The accept thread is joined first; after that no connection can
// be added while the others are shut down.
void UsbSimServer::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  const char wake = 1;
  (void)!::write(wakeFds_[1], &wake, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> hold(connectionsLock_);
    for (auto& c : connections_) {
      // Serve waits for frames without a time limit, and the shutdown makes its read end. Closing
      // the socket is left to Serve.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // The list is emptied under the lock but joined outside it, because Serve takes the same lock
    // before it ends and a join under it would hang.
    all.swap(connections_);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void UsbSimServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The byte in the pipe is not read: its arrival alone ends the loop.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ended connections are cleared away when a new one comes, so the last ones stay in the list
    // until the next accept or Stop.
    ReapFinished();
    // Held until the thread is stored. Serve needs this lock to set done, so a connection marked
    // done has its thread to join.
    std::lock_guard<std::mutex> hold(connectionsLock_);
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = fd;
    // The list owns the Connection through a pointer, so its address stays the same when the entry
    // moves to another list, and it is freed only after its thread is joined.
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void UsbSimServer::ReapFinished() {
  // Finished entries are moved out under the lock and joined after it is released, so a join does
  // not hold up the other connections.
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> hold(connectionsLock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

// Ends when the peer closes, a frame is broken or the server stops. The subscription goes first:
// the bus calls listeners under its own lock, so once Unsubscribe returns, no listener can still
// be using this connection or its socket.
void UsbSimServer::Serve(Connection* c) {
  Message type = Message::kReply;
  std::vector<uint8_t> payload;
  while (!stopping_ && ReceiveFrame(c->fd, &type, &payload, -1)) Handle(c, type, payload);
  // The connection's claim and watch end with it, as a process's do when it exits.
  if (c->subscription != 0) bus_.Unsubscribe(c->subscription);
  if (c->device) c->device->Release(c->id);
  c->device.reset();
  // The socket is closed and fd set to -1 under the lock that Stop holds for its shutdown calls;
  // otherwise Stop could shut down a descriptor number already given to something else.
  std::lock_guard<std::mutex> hold(connectionsLock_);
  ::close(c->fd);
  c->fd = -1;
  c->done = true;
}

void UsbSimServer::Send(Connection* c, Message type, const std::vector<uint8_t>& payload) {
  // Without the lock, an event from another thread could land in the middle of a reply. A failed
  // send is not reported here; a closed peer shows up as a failed read in Serve.
  std::lock_guard<std::mutex> hold(c->sendLock);
  SendFrame(c->fd, type, payload);
}

void UsbSimServer::Reply(Connection* c, Status status, const PayloadWriter& rest) {
  PayloadWriter out;
  out.U8(static_cast<uint8_t>(status));
  std::vector<uint8_t> payload = out.Data();
  // The rest is appended as it is, with no length before it: an open count of 3 gives the status
  // byte and then 03 00 00 00.
  payload.insert(payload.end(), rest.Data().begin(), rest.Data().end());
  Send(c, Message::kReply, payload);
}

void UsbSimServer::Handle(Connection* c, Message type, const std::vector<uint8_t>& payload) {
  PayloadReader in(payload);
  if (type == Message::kWatch) {
    HandleWatch(c, in);
  } else if (type == Message::kOpen) {
    HandleOpen(c, in);
  } else if (type >= Message::kClaim && type <= Message::kControl) {
    HandleDevice(c, type, in);
  } else {
    HandleControl(c, type, in);
  }
}

void UsbSimServer::HandleWatch(Connection* c, PayloadReader& in) {
  const uint16_t vendor = in.U16();
  const uint16_t product = in.U16();
  // The bus's ids start at 1, so 0 means that this connection has no watch yet; a second watch is
  // refused.
  if (!in.Ok() || c->subscription != 0) return Reply(c, Status::kError);
  // Subscribe calls the listener for the devices already present before it returns, so their
  // events go out ahead of kWatchReady.
  c->subscription = bus_.Subscribe([this, c, vendor, product](const DeviceInfo& d, bool arrived) {
    if (d.vendorId != vendor || d.productId != product) return;
    PayloadWriter event;
    event.U8(arrived ? 1 : 0).Device(d);
    Send(c, Message::kWatchEvent, event.Data());
  });
  Send(c, Message::kWatchReady, {});
}

void UsbSimServer::HandleOpen(Connection* c, PayloadReader& in) {
  const uint16_t vendor = in.U16();
  const uint16_t product = in.U16();
  const uint32_t location = in.U32();
  // One device for each connection: a second open is refused rather than replacing the first,
  // whose claim would otherwise be left behind.
  if (!in.Ok() || c->device) return Reply(c, Status::kError);
  auto device = bus_.FindAttached(vendor, product, location);
  if (!device) {
    Log(c, "no device to open at location " + std::to_string(location));
    return Reply(c, Status::kNotFound);
  }
  device->NoteOpened();
  c->device = device;
  // Kept to tell this stay on the bus from a later one; HandleDevice compares it on each request.
  c->plugging = device->Plugging();
  PayloadWriter out;
  out.Device(device->Info()).U8(2).U8(kBulkInEndpoint).U8(2).U8(kBulkOutEndpoint).U8(2);
  Reply(c, Status::kOk, out);
}

void UsbSimServer::HandleDevice(Connection* c, Message type, PayloadReader& in) {
  const std::shared_ptr<BulkOnlyDevice> device = c->device;
  // A device unplugged since it was opened is gone for this connection, back or not.
  if (!device || device->Plugging() != c->plugging) return Reply(c, Status::kNotFound);
  PayloadWriter out;
  Status status = Status::kOk;
  switch (type) {
    case Message::kClaim:
      status = device->Claim(c->id);
      break;
    case Message::kRelease:
      device->Release(c->id);
      break;
    case Message::kDetachKernelDriver:
      status = device->DetachKernelDriver();
      break;
    case Message::kWrite: {
      const uint8_t endpoint = in.U8();
      in.U32();  // the time-out: the simulated bus answers at once
      const std::vector<uint8_t> bytes = in.Bytes();
      if (!in.Ok()) return Reply(c, Status::kError);
      uint32_t done = 0;
      status = device->Write(c->id, endpoint, bytes, &done);
      out.U32(done);
      // The core can only ask to leave; unplugging through the bus is what lets the watchers hear
      // of it. The reply to this write still goes out afterwards.
      if (device->TakeLeaveRequest()) bus_.Unplug(device->Info().locationId);
      break;
    }
    case Message::kRead: {
      const uint8_t endpoint = in.U8();
      // Read and dropped, to bring the reader to the next field.
      in.U32();
      const uint32_t room = in.U32();
      if (!in.Ok()) return Reply(c, Status::kError);
      std::vector<uint8_t> bytes;
      status = device->Read(c->id, endpoint, room, &bytes);
      out.Bytes(bytes);
      break;
    }
    case Message::kClearHalt: {
      const uint8_t endpoint = in.U8();
      // A payload cut short gives kError without reaching the device, as its endpoint would be a
      // made-up 0.
      status = in.Ok() ? device->ClearHalt(c->id, endpoint) : Status::kError;
      break;
    }
    case Message::kReset:
      status = device->Reset();
      break;
    case Message::kPipeStatus: {
      const uint8_t endpoint = in.U8();
      bool halted = false;
      status = in.Ok() ? device->PipeStatus(c->id, endpoint, &halted) : Status::kError;
      out.U8(halted ? 1 : 0);
      break;
    }
    case Message::kControl: {
      ControlSetup setup;
      setup.requestType = in.U8();
      setup.request = in.U8();
      setup.value = in.U16();
      setup.index = in.U16();
      setup.length = in.U16();
      in.U32();  // the time-out: the simulated bus answers at once
      std::vector<uint8_t> data = in.Bytes();
      // For a request to the device the setup's length must match the data sent: length 8 with 7
      // bytes is refused. For one to the host the length is a limit on the answer, so it is not
      // compared.
      if (!in.Ok() || (!setup.In() && data.size() != setup.length)) return Reply(c, Status::kError);
      status = device->Control(c->id, setup, &data);
      // To the host, what counts is the data that came back: length 64 answered with 2 bytes gives
      // 2. To the device it is the whole length, and after a failure 0.
      const uint32_t moved = status != Status::kOk ? 0 : setup.In() ? static_cast<uint32_t>(data.size()) : setup.length;
      // After a failure or a request to the device the byte string is still sent, but empty, so
      // the reply keeps its layout.
      out.U32(moved).Bytes(setup.In() && status == Status::kOk ? data : std::vector<uint8_t>{});
      break;
    }
    default:
      status = Status::kError;
  }
  if (status != Status::kOk) {
    Log(c, "request " + std::to_string(static_cast<int>(type)) + " ended with status " +
               std::to_string(static_cast<int>(status)));
  }
  Reply(c, status, out);
}

void UsbSimServer::HandleControl(Connection* c, Message type, PayloadReader& in) {
  PayloadWriter out;
  Status status = Status::kOk;
  switch (type) {
    case Message::kPing:
      break;
    case Message::kPlug: {
      PlugRequest request;
      request.productId = in.U16();
      request.locationId = in.U32();
      request.interfaceClass = in.U8();
      request.settingsPath = in.Text();
      request.serial = in.Text();
      // This text stands when the server was given no factory; otherwise the factory gets the
      // chance to replace it.
      std::string error = "no device kinds on this bus";
      std::shared_ptr<BulkOnlyDevice> device;
      if (!in.Ok()) {
        error = "malformed request";
      } else if (factory_) {
        device = factory_(request, &error);
      }
      if (device && !bus_.Plug(device)) error = "a device is plugged in at that location already";
      // Plug attaches the device only when it accepts it, so a new device refused for a taken
      // location is still unattached here and the error is sent.
      if (!device || !device->Attached()) {
        status = Status::kError;
        out.Text(error);
      }
      break;
    }
    case Message::kUnplug:
    case Message::kReplug:
    case Message::kRemove: {
      const uint32_t location = in.U32();
      bool done = false;
      if (type == Message::kUnplug) done = bus_.Unplug(location);
      if (type == Message::kReplug) done = bus_.Replug(location);
      if (type == Message::kRemove) done = bus_.Remove(location);
      // kNotFound covers an unknown location as well as a device already in the wanted state, such
      // as an unplug of one that is unplugged.
      status = in.Ok() && done ? Status::kOk : Status::kNotFound;
      break;
    }
    case Message::kClear:
      bus_.Clear();
      break;
    case Message::kFault: {
      const uint32_t location = in.U32();
      UsbFault fault;
      fault.kind = static_cast<UsbFault::Kind>(in.U8());
      fault.value = in.U32();
      // Device also finds unplugged devices, so a fault can be set before the device is plugged in
      // again.
      const auto device = bus_.Device(location);
      if (in.Ok() && device) {
        device->AddFault(fault);
      } else {
        status = Status::kNotFound;
      }
      break;
    }
    case Message::kDeviceControl: {
      const uint32_t location = in.U32();
      const std::string action = in.Text();
      const auto device = bus_.Device(location);
      if (!in.Ok() || !device) {
        status = Status::kNotFound;
      } else if (!device->Core().Control(action)) {
        // kError tells a known device whose token refused the action from a location without a
        // device, which gives kNotFound.
        status = Status::kError;
      }
      break;
    }
    case Message::kDeviceFile: {
      const uint32_t location = in.U32();
      const uint16_t fid = in.U16();
      const auto device = bus_.Device(location);
      std::vector<uint8_t> content;
      // An unknown location and a file the token does not show get the same answer.
      if (!in.Ok() || !device || !device->Core().FileContent(fid, &content)) {
        status = Status::kNotFound;
      } else {
        out.Bytes(content);
      }
      break;
    }
    case Message::kOpenCount:
    case Message::kTakeTransfers: {
      const auto device = bus_.Device(in.U32());
      if (!in.Ok() || !device) {
        status = Status::kNotFound;
      } else if (type == Message::kOpenCount) {
        out.U32(device->OpenCount());
      } else {
        const std::vector<UsbTransfer> transfers = device->TakeTransfers();
        // The count goes first, then direction, endpoint, status and bytes for each transfer, the
        // order in which UsbSimControl::TakeTransfers reads them.
        out.U32(static_cast<uint32_t>(transfers.size()));
        for (const UsbTransfer& t : transfers) {
          out.U8(t.in ? 1 : 0).U8(t.endpoint).U8(static_cast<uint8_t>(t.status)).Bytes(t.bytes);
        }
      }
      break;
    }
    default:
      // Types that only the server sends, such as kReply and kWatchEvent, also end here when a
      // client sends them.
      status = Status::kError;
      out.Text("unknown request");
  }
  Reply(c, status, out);
}

}  // namespace tokensim::usb
