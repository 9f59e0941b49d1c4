// The service: a listening socket, one platform thread per connection that carries its
// requests to the framework, and one per pin that sends its buffers back as they complete.
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosted_kernel.h"
#include "machine.h"
#include "commands.h"
#include "output.h"
#include "remote.h"
#include "sim/board.h"
#include "web.h"

#include <nlohmann/json.hpp>

namespace z4817::tool {

namespace {

namespace ks = hosted::ks;
namespace wire = client::wire;

constexpr int64_t kMillisecond = 10'000;
constexpr size_t kSpareBuffers = 8;  // per pin; a client keeps a few buffers queued

std::atomic<int> g_stop_signal{0};
int g_wake[2] = {-1, -1};

void OnStopSignal(int number) {
  g_stop_signal.store(number);
  char byte = 1;
  ssize_t ignored = ::write(g_wake[1], &byte, 1);
  (void)ignored;
}

// One buffer the service holds on a pin for a client: the client's header size and extent,
// the service's memory the driver fills.
struct Pending {
  uint64_t tag = 0;
  std::vector<uint64_t> header;  // 8-byte aligned
  std::vector<uint8_t> data;
  IO_STATUS_BLOCK io_status{};
  KEVENT done{};
};

class Connection;

// A pin of a connection and the thread that returns its buffers in the order they were queued.
struct PinRecord {
  ks::File* file = nullptr;
  uint64_t filter = 0;
  uint32_t board = 0;
  int channel = -1;                             // 0..3 when the filter is a channel's
  std::mutex lock;                              // guards pending and closing
  std::deque<std::unique_ptr<Pending>> pending;
  // Buffers sent back, kept for the next reads of the same size: a frame's memory is not
  // allocated and cleared again for every frame.
  std::vector<std::unique_ptr<Pending>> spare;
  bool closing = false;
  KEVENT work{};                                // set when a buffer is queued or on closing
  std::unique_ptr<hosted::Thread> sender;
};

struct Object {
  ks::File* file = nullptr;  // null once closed (a pin closed with its filter)
  bool is_pin = false;
  uint32_t board = 0;
  std::unique_ptr<PinRecord> pin;
  int channel = -1;          // a filter's channel 0..3 ("z4817ev_chanN"); -1 for another
};

// The channel a filter's reference string names, or -1.
int ChannelOfReference(const std::u16string& reference) {
  for (int c = 0; c < 4; c++) {
    if (reference == u"z4817ev_chan" + std::u16string(1, char16_t(u'1' + c))) return c;
  }
  return -1;
}

class Connection {
 public:
  Connection(Session& session, LiveView* view, int fd) : session_(session), view_(view), fd_(fd) {}
  ~Connection() { ::close(fd_); }

  void Serve();
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  bool Done() const { return done_.load(); }
  std::unique_ptr<hosted::Thread> thread;

 private:
  bool Handle(const wire::Head& head, std::vector<uint8_t>& payload);
  bool Reply(const wire::Head& request, NTSTATUS status, uint64_t handle = 0,
             uint32_t arg0 = 0, std::span<const uint8_t> payload = {});
  bool Refuse(const wire::Head& request, const std::string& why);
  bool SendMessage(const wire::Head& head, std::initializer_list<std::span<const uint8_t>> parts);
  Object* Find(uint64_t handle);
  void ClosePin(Object& object);
  void CloseObject(uint64_t handle);
  void SendCompletions(PinRecord* pin);

  Session& session_;
  LiveView* view_;  // null without the live view
  int fd_;
  std::mutex send_lock_;  // one message at a time on the socket
  std::map<uint64_t, Object> objects_;  // the connection's thread only
  uint64_t next_handle_ = 1;
  std::atomic<bool> done_{false};
};

bool Connection::SendMessage(const wire::Head& head,
                             std::initializer_list<std::span<const uint8_t>> parts) {
  std::lock_guard<std::mutex> hold(send_lock_);
  return wire::Send(fd_, head, parts);
}

bool Connection::Reply(const wire::Head& request, NTSTATUS status, uint64_t handle,
                       uint32_t arg0, std::span<const uint8_t> payload) {
  wire::Head head{};
  head.op = uint32_t(wire::Op::Reply);
  head.tag = request.tag;
  head.handle = handle;
  head.arg0 = arg0;
  head.status = status;
  head.bytes = uint32_t(payload.size());
  return SendMessage(head, {payload});
}

bool Connection::Refuse(const wire::Head& request, const std::string& why) {
  wire::Head head{};
  head.op = uint32_t(wire::Op::Refused);
  head.tag = request.tag;
  head.status = STATUS_INVALID_PARAMETER;
  head.bytes = uint32_t(why.size());
  return SendMessage(head, {{reinterpret_cast<const uint8_t*>(why.data()), why.size()}});
}

Object* Connection::Find(uint64_t handle) {
  auto found = objects_.find(handle);
  return found == objects_.end() || found->second.file == nullptr ? nullptr : &found->second;
}

// The pin's sender: waits for the oldest queued buffer and sends it back with its header and
// the bytes the driver used; ends once the pin is closing and nothing is left.
void Connection::SendCompletions(PinRecord* pin) {
  for (;;) {
    KeClearEvent(&pin->work);
    Pending* oldest = nullptr;
    bool closing = false;
    {
      std::lock_guard<std::mutex> hold(pin->lock);
      if (!pin->pending.empty()) oldest = pin->pending.front().get();
      closing = pin->closing;
    }
    if (oldest == nullptr) {
      if (closing) return;
      LARGE_INTEGER timeout{.QuadPart = -100 * kMillisecond};
      KeWaitForSingleObject(&pin->work, Executive, KernelMode, FALSE, &timeout);
      continue;
    }
    LARGE_INTEGER timeout{.QuadPart = -100 * kMillisecond};
    if (KeWaitForSingleObject(&oldest->done, Executive, KernelMode, FALSE, &timeout) ==
        STATUS_TIMEOUT) {
      continue;
    }
    auto* header = reinterpret_cast<KSSTREAM_HEADER*>(oldest->header.data());
    const uint32_t header_bytes = uint32_t(oldest->header.size() * 8);
    const uint32_t used = std::min<uint32_t>(header->DataUsed, uint32_t(oldest->data.size()));
    wire::Head head{};
    head.op = uint32_t(wire::Op::Completion);
    head.tag = oldest->tag;
    head.status = oldest->io_status.Status;
    head.arg0 = header_bytes;
    head.arg1 = used;
    head.bytes = header_bytes + used;
    {
      // A client that went away gets nothing more; its pin is closed by its connection.
      hosted::OutsideSimulation outside;
      SendMessage(head, {{reinterpret_cast<const uint8_t*>(oldest->header.data()), header_bytes},
                         {oldest->data.data(), used}});
    }
    // The live view shows the client's frames while the client holds the channel.
    if (view_ != nullptr && pin->channel >= 0 && NT_SUCCESS(head.status) && used > 0) {
      view_->ClientFrame(pin->board, uint32_t(pin->channel), *header, {oldest->data.data(), used});
    }
    std::lock_guard<std::mutex> hold(pin->lock);
    if (pin->spare.size() < kSpareBuffers) pin->spare.push_back(std::move(pin->pending.front()));
    pin->pending.pop_front();
  }
}

void Connection::ClosePin(Object& object) {
  if (object.file == nullptr) return;
  // The framework walks the pin down and returns its buffers cancelled; the sender sends them
  // back before the close is answered.
  ks::CloseFile(object.file);
  object.file = nullptr;
  PinRecord* pin = object.pin.get();
  {
    std::lock_guard<std::mutex> hold(pin->lock);
    pin->closing = true;
  }
  KeSetEvent(&pin->work, IO_NO_INCREMENT, FALSE);
  pin->sender->Join();
  if (view_ != nullptr && pin->channel >= 0) view_->ClientPinClosed(pin->board, uint32_t(pin->channel));
}

void Connection::CloseObject(uint64_t handle) {
  auto found = objects_.find(handle);
  if (found == objects_.end()) return;
  Object& object = found->second;
  if (object.is_pin) {
    ClosePin(object);
  } else if (object.file != nullptr) {
    // The framework closes a filter's pins with it; their senders end first.
    for (auto& [id, child] : objects_) {
      if (child.is_pin && child.pin->filter == handle) ClosePin(child);
    }
    ks::CloseFile(object.file);
    object.file = nullptr;
  }
  objects_.erase(found);
}

bool Connection::Handle(const wire::Head& head, std::vector<uint8_t>& payload) {
  switch (wire::Op(head.op)) {
    case wire::Op::Hello:
      return Reply(head, STATUS_SUCCESS, 0, session_.BoardCount());

    case wire::Op::OpenFilter: {
      if (head.arg0 >= session_.BoardCount()) {
        return Refuse(head, "there is no board " + std::to_string(head.arg0) + " (the machine has " +
                                std::to_string(session_.BoardCount()) + ")");
      }
      if (payload.empty() || payload.size() % 2 != 0 || payload.size() > 512) {
        return Refuse(head, "a reference string is 1 to 256 UTF-16 characters");
      }
      hosted::ks::Device* device = session_.Machine().Device(head.arg0);
      if (device == nullptr) return Reply(head, STATUS_DEVICE_NOT_CONNECTED);
      std::u16string reference(payload.size() / 2, u'\0');
      std::memcpy(reference.data(), payload.data(), payload.size());
      ks::File* file = nullptr;
      NTSTATUS status = ks::OpenFilter(device, reference, &file);
      if (!NT_SUCCESS(status)) return Reply(head, status);
      const uint64_t handle = next_handle_++;
      objects_[handle] = Object{file, false, head.arg0, nullptr, ChannelOfReference(reference)};
      return Reply(head, status, handle);
    }

    case wire::Op::CreatePin: {
      Object* filter = Find(head.handle);
      if (filter == nullptr || filter->is_pin) {
        return Refuse(head, "handle " + std::to_string(head.handle) + " is not an open filter");
      }
      if (payload.size() < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return Refuse(head, "a pin is created with a KSPIN_CONNECT and a KSDATAFORMAT");
      }
      // The framework reads the records in place: give them 8-byte alignment.
      std::vector<uint64_t> connect((payload.size() + 7) / 8);
      std::memcpy(connect.data(), payload.data(), payload.size());
      // The live view gives its pin of the channel up first, as one application closes its
      // preview for another on the platform; it takes the channel back when this pin is gone.
      const int channel = filter->channel;
      const uint32_t board = filter->board;
      if (view_ != nullptr && channel >= 0) {
        view_->ClientPinOpening(board, uint32_t(channel),
                                std::span<const uint8_t>(payload).subspan(sizeof(KSPIN_CONNECT)));
      }
      ks::File* file = nullptr;
      NTSTATUS status = ks::CreatePin(filter->file, reinterpret_cast<KSPIN_CONNECT*>(connect.data()),
                                      ULONG(payload.size()), &file);
      if (!NT_SUCCESS(status)) {
        if (view_ != nullptr && channel >= 0) view_->ClientPinClosed(board, uint32_t(channel));
        return Reply(head, status);
      }
      const uint64_t handle = next_handle_++;
      auto pin = std::make_unique<PinRecord>();
      pin->file = file;
      pin->filter = head.handle;
      pin->board = board;
      pin->channel = channel;
      KeInitializeEvent(&pin->work, NotificationEvent, FALSE);
      PinRecord* record = pin.get();
      pin->sender = std::make_unique<hosted::Thread>("z4817 serve pin",
                                                     [this, record] { SendCompletions(record); });
      objects_[handle] = Object{file, true, board, std::move(pin)};
      return Reply(head, status, handle);
    }

    case wire::Op::Property:
    case wire::Op::Method: {
      Object* object = Find(head.handle);
      if (object == nullptr) return Refuse(head, "handle " + std::to_string(head.handle) + " is not open");
      const uint32_t data_bytes = head.arg2 ? head.arg1 : 0;
      if (head.arg2 > 1 || (!head.arg2 && head.arg1 != 0)) {
        return Refuse(head, "the data flag is 0 (no data) or 1");
      }
      const uint32_t least =
          head.op == uint32_t(wire::Op::Property) ? sizeof(KSPROPERTY) : sizeof(KSMETHOD);
      if (head.arg0 < least || head.arg0 > wire::kMaxRequestBytes) {
        return Refuse(head, "a request record is " + std::to_string(least) + " to " +
                                std::to_string(wire::kMaxRequestBytes) + " bytes, not " +
                                std::to_string(head.arg0));
      }
      if (data_bytes > wire::kMaxDataBytes) {
        return Refuse(head, "a data buffer is at most " + std::to_string(wire::kMaxDataBytes) +
                                " bytes");
      }
      if (uint64_t(head.arg0) + data_bytes != payload.size()) {
        return Refuse(head, "the message holds " + std::to_string(payload.size()) +
                                " bytes, not the request and data it announces");
      }
      std::vector<uint64_t> request((head.arg0 + 7) / 8);
      std::memcpy(request.data(), payload.data(), head.arg0);
      std::vector<uint64_t> data((data_bytes + 7) / 8);
      if (data_bytes) std::memcpy(data.data(), payload.data() + head.arg0, data_bytes);
      // A standard set on a channel the live view shows: the view's pin steps aside for it,
      // so that only the clients' own pins make the driver refuse it.
      bool standard_set = false;
      if (view_ != nullptr && !object->is_pin && object->channel >= 0 &&
          head.op == uint32_t(wire::Op::Property)) {
        KSPROPERTY property;
        std::memcpy(&property, request.data(), sizeof(property));
        standard_set = IsEqualGUID(property.Set, PROPSETID_VIDCAP_VIDEODECODER) &&
                       property.Id == KSPROPERTY_VIDEODECODER_STANDARD &&
                       (property.Flags & KSPROPERTY_TYPE_SET) != 0;
      }
      if (standard_set) view_->ClientStandardChanging(object->board, uint32_t(object->channel));
      ULONG returned = 0;
      NTSTATUS status =
          head.op == uint32_t(wire::Op::Property)
              ? ks::Property(object->file, request.data(), head.arg0,
                             head.arg2 ? data.data() : nullptr, data_bytes, &returned)
              : ks::Method(object->file, request.data(), head.arg0,
                           head.arg2 ? data.data() : nullptr, data_bytes, &returned);
      if (standard_set) view_->ClientStandardChanged(object->board, uint32_t(object->channel));
      return Reply(head, status, 0, returned,
                   {reinterpret_cast<const uint8_t*>(data.data()), data_bytes});
    }

    case wire::Op::ReadStream: {
      Object* object = Find(head.handle);
      if (object == nullptr || !object->is_pin) {
        return Refuse(head, "handle " + std::to_string(head.handle) + " is not an open pin");
      }
      if (!payload.empty()) return Refuse(head, "a read carries no payload");
      if (head.arg0 < sizeof(KSSTREAM_HEADER) || head.arg0 > wire::kMaxHeaderBytes ||
          head.arg0 % 8 != 0) {
        return Refuse(head, "a stream header is a multiple of 8 bytes from " +
                                std::to_string(sizeof(KSSTREAM_HEADER)) + " to " +
                                std::to_string(wire::kMaxHeaderBytes));
      }
      if (head.arg1 == 0 || head.arg1 > wire::kMaxFrameBytes) {
        return Refuse(head, "a stream buffer is 1 to " + std::to_string(wire::kMaxFrameBytes) +
                                " bytes");
      }
      PinRecord* pin = object->pin.get();
      std::unique_ptr<Pending> pending;
      {
        std::lock_guard<std::mutex> hold(pin->lock);
        for (auto& spare : pin->spare) {
          if (spare->data.size() == head.arg1 && spare->header.size() * 8 == head.arg0) {
            pending = std::move(spare);
            spare = std::move(pin->spare.back());
            pin->spare.pop_back();
            break;
          }
        }
      }
      if (!pending) {
        pending = std::make_unique<Pending>();
        pending->header.resize(head.arg0 / 8);
        pending->data.resize(head.arg1);
      }
      pending->tag = head.tag;
      std::fill(pending->header.begin(), pending->header.end(), 0);
      KeInitializeEvent(&pending->done, NotificationEvent, FALSE);
      auto* header = reinterpret_cast<KSSTREAM_HEADER*>(pending->header.data());
      header->Size = head.arg0;
      header->FrameExtent = head.arg1;
      header->Data = pending->data.data();
      if (head.arg0 >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        reinterpret_cast<KS_FRAME_INFO*>(header + 1)->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
      }
      pending->io_status.Status = STATUS_PENDING;
      pending->io_status.Information = 0;
      Pending* raw = pending.get();
      {
        // Listed before it is queued: the sender may see it complete at once.
        std::lock_guard<std::mutex> hold(pin->lock);
        pin->pending.push_back(std::move(pending));
      }
      NTSTATUS status = ks::ReadStream(object->file, header, &raw->io_status, &raw->done);
      if (status != STATUS_PENDING) {
        std::lock_guard<std::mutex> hold(pin->lock);
        pin->pending.pop_back();
      } else {
        KeSetEvent(&pin->work, IO_NO_INCREMENT, FALSE);
      }
      // The completion may go out before this reply; the client expects either order.
      return Reply(head, status);
    }

    case wire::Op::Close:
      if (objects_.find(head.handle) == objects_.end()) return Reply(head, STATUS_INVALID_HANDLE);
      CloseObject(head.handle);
      return Reply(head, STATUS_SUCCESS);

    case wire::Op::BoardDrops: {
      if (head.arg0 >= session_.BoardCount() || head.arg1 > 3) {
        return Refuse(head, "there is no slot " + std::to_string(head.arg1) + " on board " +
                                std::to_string(head.arg0));
      }
      uint64_t dropped = session_.Machine().SimBoard(head.arg0).GetSlotCounters(head.arg1).dropped;
      return Reply(head, STATUS_SUCCESS, 0, 0,
                   {reinterpret_cast<const uint8_t*>(&dropped), sizeof(dropped)});
    }

    default:
      return Refuse(head, "unknown request " + std::to_string(head.op));
  }
}

void Connection::Serve() {
  for (;;) {
    wire::Head head{};
    std::vector<uint8_t> payload;
    {
      hosted::OutsideSimulation outside;
      if (!wire::ReceiveAll(fd_, {reinterpret_cast<uint8_t*>(&head), sizeof(head)})) break;
      if (head.bytes > wire::kMaxPayloadBytes) {
        // The rest of the stream cannot be trusted to start a message: answer and hang up.
        Refuse(head, "a request of " + std::to_string(head.bytes) + " bytes is over the limit of " +
                         std::to_string(wire::kMaxPayloadBytes));
        break;
      }
      payload.resize(head.bytes);
      if (!wire::ReceiveAll(fd_, payload)) break;
    }
    if (!Handle(head, payload)) break;
  }
  // A client that went away leaves nothing behind: its pins first, then its filters.
  for (auto& [handle, object] : objects_) {
    if (object.is_pin) ClosePin(object);
  }
  while (!objects_.empty()) CloseObject(objects_.begin()->first);
  done_.store(true);
}

}  // namespace

std::filesystem::path ServiceSocket(const std::filesystem::path& root) {
  return root / wire::kSocketName;
}

int RunServe(Session& session, const Options& options) {
  const std::filesystem::path path = ServiceSocket(session.Root());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof(address.sun_path)) {
    return Error("the root's path is too long for a socket: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  // The root is locked: a socket still there is one a service that died left behind.
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Error(std::string("cannot create a socket: ") + std::strerror(errno));
  // Owner only, from the moment it exists.
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(listener, 16) != 0) {
    const int code = errno;
    ::close(listener);
    return Error("cannot listen on " + path.string() + ": " + std::strerror(code));
  }

  if (::pipe2(g_wake, O_CLOEXEC) != 0) {
    ::close(listener);
    ::unlink(path.c_str());
    return Error(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  struct sigaction action {}, previous_int {}, previous_term {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_int);
  sigaction(SIGTERM, &action, &previous_term);

  // The live view, unless it is turned off.
  std::unique_ptr<LiveView> view;
  if (!options.http_off) {
    std::string error;
    view = LiveView::Start(session, options, &error);
    if (!view) {
      sigaction(SIGINT, &previous_int, nullptr);
      sigaction(SIGTERM, &previous_term, nullptr);
      ::close(g_wake[0]);
      ::close(g_wake[1]);
      ::close(listener);
      ::unlink(path.c_str());
      return Error(error);
    }
  }

  if (!options.json) {
    std::printf("serving %u board%s on %s until Ctrl-C\n", session.BoardCount(),
                session.BoardCount() == 1 ? "" : "s", path.c_str());
    if (view) std::printf("live view on %s  token %s\n", view->Url().c_str(), view->Token().c_str());
  } else if (view) {
    PrintJson(Json{{"http", view->Url()}, {"token", view->Token()}});
  }

  std::list<std::unique_ptr<Connection>> connections;
  for (;;) {
    pollfd ready[2] = {{listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    int n = 0;
    {
      hosted::OutsideSimulation outside;
      n = ::poll(ready, 2, 500);
    }
    if (g_stop_signal.load() != 0) break;
    // Connections whose client left are done with.
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->Done()) {
        (*it)->thread->Join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (n <= 0 || !(ready[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_unique<Connection>(session, view.get(), fd);
    Connection* raw = connection.get();
    connection->thread =
        std::make_unique<hosted::Thread>("z4817 serve client", [raw] { raw->Serve(); });
    connections.push_back(std::move(connection));
  }

  // Down in order: the live view (its server, then its pins: it takes no channel back from
  // now on), no new clients, every client's pins and filters closed, then the machine.
  if (view) view->Stop();
  ::close(listener);
  ::unlink(path.c_str());
  for (auto& connection : connections) connection->Shutdown();
  for (auto& connection : connections) connection->thread->Join();
  connections.clear();
  view.reset();
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
  ::close(g_wake[0]);
  ::close(g_wake[1]);
  if (!options.json) {
    std::printf("stopped by %s\n", g_stop_signal.load() == SIGTERM ? "SIGTERM" : "SIGINT");
  }
  return kExitOk;
}

}  // namespace z4817::tool
