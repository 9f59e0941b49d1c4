// The client's end of the service's socket.
#include "remote.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "hosted_kernel.h"
#include "ks_client.h"

namespace z4817::client {

namespace wire {

// The head and the non-empty parts are sent as one gathered message, and whatever a partial
// sendmsg left is resent.
bool Send(int fd, const Head& head, std::initializer_list<std::span<const uint8_t>> parts) {
  iovec vectors[8];
  size_t count = 0;
  vectors[count++] = {const_cast<Head*>(&head), sizeof(head)};
  for (std::span<const uint8_t> part : parts) {
    if (part.empty()) continue;
    // The eight vectors hold the head and at most seven parts. More parts fail the call rather
    // than being sent in part.
    if (count == std::size(vectors)) return false;
    vectors[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
  }
  iovec* next = vectors;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    // With MSG_NOSIGNAL, a closed peer gives an error instead of raising SIGPIPE.
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(sent);
    // After a partial send, fully sent vectors are dropped and the first partly sent one is
    // advanced. If the head were 32 bytes and one 100-byte part followed, a send of 50 bytes
    // leaves the part starting at byte 18 with 82 to go.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

bool ReceiveAll(int fd, std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::recv(fd, bytes.data() + done, bytes.size() - done, 0);
    // recv returning 0 means the peer shut down, so the bytes can never all arrive.
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(got);
  }
  return true;
}

}  // namespace wire

namespace {

// This bounds each wait for a message during an Exchange.
constexpr int kReplyTimeoutMs = 60'000;

std::span<const uint8_t> Bytes(const void* data, size_t length) {
  // A null pointer gives an empty span, so Send skips it and Exchange counts it as 0 bytes.
  return {static_cast<const uint8_t*>(data), data == nullptr ? 0 : length};
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Connection> Connection::Open(const std::string& path, std::string* error) {
  error->clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL as well.
  if (path.size() >= sizeof(address.sun_path)) {
    *error = "the service's socket path " + path + " is too long";
    return nullptr;
  }
  // The copy includes the NUL.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // With SOCK_CLOEXEC, the socket does not pass to programs this process execs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // For these errors, null is returned with `error` left empty, so the caller can tell a missing
    // service from one that failed.
    const int code = errno;
    ::close(fd);
    // No socket, or one whose service has died: no service runs.
    if (code != ENOENT && code != ECONNREFUSED && code != ENOTDIR) {
      *error = "cannot reach the service at " + path + ": " + std::strerror(code);
    }
    return nullptr;
  }
  std::shared_ptr<Connection> connection(new Connection());
  connection->fd_ = fd;
  // Exchange expects io_ to be held, even though no other thread has this connection yet.
  std::lock_guard<std::mutex> hold(connection->io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::Hello);
  wire::Head reply{};
  std::vector<uint8_t> payload;
  // Hello carries no payload, and the reply's arg0 gives the board count.
  NTSTATUS status = connection->Exchange(head, {}, &reply, &payload);
  if (!NT_SUCCESS(status)) {
    *error = "the service at " + path + " did not answer: " + connection->error_;
    // The connection is destroyed on return, which closes its socket.
    return nullptr;
  }
  connection->boards_ = reply.arg0;
  return connection;
}

std::string Connection::LastError() {
  std::lock_guard<std::mutex> hold(io_);
  return error_;
}

// Lost runs with io_ held. Only the first reason is kept, and after the shutdown every later send
// or receive on the socket fails.
void Connection::Lost(const std::string& why) {
  if (!lost_) error_ = why;
  lost_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // What was queued will never come back: it comes back cancelled, as from a pin that closed.
  for (auto& [tag, buffer] : queued_) {
    // Each status is written before the event is set, so a waiter that sees the event also sees
    // the final status.
    buffer->io_status_.Status = STATUS_CANCELLED;
    buffer->io_status_.Information = 0;
    KeSetEvent(&buffer->done_, IO_NO_INCREMENT, FALSE);
  }
  queued_.clear();
}

bool Connection::ReadOne(wire::Head* head, std::vector<uint8_t>* payload) {
  // Once the connection is lost, nothing more is read.
  if (lost_) return false;
  if (!wire::ReceiveAll(fd_, {reinterpret_cast<uint8_t*>(head), sizeof(*head)})) {
    Lost("the service closed the connection");
    return false;
  }
  // Completions can arrive at any point among replies. Each is read straight into the buffer
  // registered under its tag.
  if (head->op == uint32_t(wire::Op::Completion)) {
    auto found = queued_.find(head->tag);
    // arg0 is the header bytes and arg1 the data bytes, and their sum must equal `bytes`: 64 and
    // 4096 need 4160.
    const uint64_t total = uint64_t(head->arg0) + head->arg1;
    if (found == queued_.end() || total != head->bytes) {
      Lost("the service sent a completion the client did not ask for");
      return false;
    }
    Buffer* buffer = found->second;
    const size_t header_room = buffer->header_.size() * 8;
    // The header part must hold at least a KSSTREAM_HEADER and fit the header room, and the data
    // part must fit data_.
    if (head->arg0 > header_room || head->arg0 < sizeof(KSSTREAM_HEADER) ||
        head->arg1 > buffer->data_.size()) {
      Lost("the service sent a completion larger than its buffer");
      return false;
    }
    auto* header = reinterpret_cast<uint8_t*>(buffer->header_.data());
    if (!wire::ReceiveAll(fd_, {header, head->arg0}) ||
        !wire::ReceiveAll(fd_, {buffer->data_.data(), head->arg1})) {
      Lost("the service closed the connection in the middle of a frame");
      return false;
    }
    // The header names the service's memory; here the data is in the client's buffer.
    buffer->Header()->Data = buffer->data_.data();
    // DataUsed is clamped to the data bytes actually received.
    if (buffer->Header()->DataUsed > head->arg1) buffer->Header()->DataUsed = head->arg1;
    buffer->io_status_.Status = head->status;
    buffer->io_status_.Information = head->arg0;
    // The buffer is unregistered before its event is set, so a waiter that reuses it at once finds
    // no stale entry.
    queued_.erase(found);
    KeSetEvent(&buffer->done_, IO_NO_INCREMENT, FALSE);
    return true;
  }
  // A non-completion payload is bounded before anything is allocated for it.
  if (head->bytes > wire::kMaxPayloadBytes) {
    Lost("the service sent a message of " + std::to_string(head->bytes) + " bytes");
    return false;
  }
  payload->resize(head->bytes);
  if (!wire::ReceiveAll(fd_, *payload)) {
    Lost("the service closed the connection");
    return false;
  }
  return true;
}

// Exchange must be called with io_ held. It sends one request and reads until that request's
// reply, delivering any completions that arrive first.
NTSTATUS Connection::Exchange(wire::Head head,
                              std::initializer_list<std::span<const uint8_t>> parts,
                              wire::Head* reply, std::vector<uint8_t>* payload) {
  if (lost_) return STATUS_DEVICE_NOT_CONNECTED;
  // Every request gets a fresh tag. ReadStream relies on the tag being next_tag_ as it was just
  // before this call.
  head.tag = next_tag_++;
  head.bytes = 0;
  for (std::span<const uint8_t> part : parts) head.bytes += uint32_t(part.size());
  if (!wire::Send(fd_, head, parts)) {
    Lost("the service closed the connection");
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  for (;;) {
    // A service that stops answering does not hold its client forever. The longest a request
    // may rightly take is a state change that waits out a firmware download's attempts.
    pollfd ready{fd_, POLLIN, 0};
    int n;
    do {
      // EINTR is retried. The 60 s bound restarts for each message, so steady completions can
      // extend the total wait.
      n = ::poll(&ready, 1, kReplyTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      Lost("the service did not answer within " + std::to_string(kReplyTimeoutMs / 1000) + " s");
      return STATUS_IO_TIMEOUT;
    }
    if (!ReadOne(reply, payload)) return STATUS_DEVICE_NOT_CONNECTED;
    // The completion is already delivered, so the loop keeps waiting for the reply.
    if (reply->op == uint32_t(wire::Op::Completion)) continue;
    // io_ keeps one request outstanding at a time, so a reply with another tag breaks the
    // protocol.
    if (reply->tag != head.tag) {
      Lost("the service answered a request the client did not send");
      return STATUS_DEVICE_NOT_CONNECTED;
    }
    // A Refused reply carries its reason as text in the payload.
    if (reply->op == uint32_t(wire::Op::Refused)) {
      error_ = "the service refused the request: " +
               std::string(payload->begin(), payload->end());
      return STATUS_INVALID_PARAMETER;
    }
    // A transport success clears error_ even when the reply's status is a failure.
    error_.clear();
    return reply->status;
  }
}

NTSTATUS Connection::OpenFilter(uint32_t board, std::u16string_view reference,
                                uint64_t* handle) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::OpenFilter);
  head.arg0 = board;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  // The reference is sent as UTF-16 code units, two bytes each.
  NTSTATUS status = Exchange(head, {Bytes(reference.data(), reference.size() * 2)}, &reply,
                             &payload);
  if (NT_SUCCESS(status)) *handle = reply.handle;
  return status;
}

NTSTATUS Connection::CreatePin(uint64_t filter, std::span<const uint8_t> connect,
                               uint64_t* pin) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::CreatePin);
  head.handle = filter;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  NTSTATUS status = Exchange(head, {connect}, &reply, &payload);
  if (NT_SUCCESS(status)) *pin = reply.handle;
  return status;
}

NTSTATUS Connection::Request(wire::Op op, uint64_t handle, const void* request,
                             ULONG request_length, void* data, ULONG data_length,
                             ULONG* returned) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(op);
  head.handle = handle;
  head.arg0 = request_length;
  // The data goes out only when a buffer was given, and arg2 tells the service whether one was.
  head.arg1 = data == nullptr ? 0 : data_length;
  head.arg2 = data == nullptr ? 0 : 1;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  NTSTATUS status = Exchange(head, {Bytes(request, request_length), Bytes(data, head.arg1)},
                             &reply, &payload);
  // On a refusal or a lost connection the reply is not a Reply, so `returned` is left untouched.
  if (reply.op != uint32_t(wire::Op::Reply)) return status;
  *returned = reply.arg0;
  // Data is copied back only when the payload length matches what was sent. Otherwise `data` keeps
  // its input.
  if (data != nullptr && payload.size() == head.arg1) {
    std::memcpy(data, payload.data(), payload.size());
  }
  return status;
}

NTSTATUS Connection::ReadStream(uint64_t pin, Buffer* buffer) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::ReadStream);
  head.handle = pin;
  head.arg0 = buffer->Header()->Size;
  head.arg1 = buffer->Header()->FrameExtent;
  // The tag of the request is the buffer's name in its completion: registered before the
  // request goes, since the completion may overtake the reply.
  const uint64_t tag = next_tag_;
  // The buffer is registered under the tag Exchange will assign, which is read under the same io_
  // hold.
  queued_[tag] = buffer;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  NTSTATUS status = Exchange(head, {}, &reply, &payload);
  // Unless the read is pending, no completion will come, so the entry is removed.
  if (status != STATUS_PENDING) queued_.erase(tag);
  return status;
}

NTSTATUS Connection::AwaitCompletion(Buffer* buffer, int64_t timeout_100ns) {
  // 100 ns units times 100 give nanoseconds. A negative time-out is clamped to 0 here, but the
  // deadline is then never consulted.
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(
                                                            std::max<int64_t>(timeout_100ns, 0) * 100);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(io_);
      // The completion may already have been delivered, possibly by another thread's Exchange.
      if (KeReadStateEvent(&buffer->done_) != 0) return STATUS_SUCCESS;
      if (lost_) return STATUS_DEVICE_NOT_CONNECTED;
      // Polling in 20 ms slices releases io_ often, so other threads can send requests.
      int wait_ms = 20;
      if (timeout_100ns >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return STATUS_TIMEOUT;
        // One extra millisecond keeps a small remaining time from rounding to a zero poll: with 5
        // ms left, the poll waits 6.
        wait_ms = int(std::min<int64_t>(wait_ms, left.count() + 1));
      }
      pollfd ready{fd_, POLLIN, 0};
      int n = ::poll(&ready, 1, wait_ms);
      if (n > 0) {
        wire::Head head{};
        std::vector<uint8_t> payload;
        if (!ReadOne(&head, &payload)) return STATUS_DEVICE_NOT_CONNECTED;
        // Holding io_ outside an Exchange means no request is outstanding, so only completions may
        // arrive.
        if (head.op != uint32_t(wire::Op::Completion)) {
          Lost("the service sent an answer to no request");
          return STATUS_DEVICE_NOT_CONNECTED;
        }
      }
    }
    // Another thread of this client may be reading the completion for us: let it.
    std::this_thread::yield();
  }
}

NTSTATUS Connection::Close(uint64_t handle) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::Close);
  head.handle = handle;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  // The callers ignore the result.
  return Exchange(head, {}, &reply, &payload);
}

NTSTATUS Connection::BoardDrops(uint32_t board, uint32_t slot, uint64_t* dropped) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::BoardDrops);
  head.arg0 = board;
  head.arg1 = slot;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  NTSTATUS status = Exchange(head, {}, &reply, &payload);
  // `dropped` is written only for a payload of exactly eight bytes.
  if (NT_SUCCESS(status) && payload.size() == sizeof(*dropped)) {
    std::memcpy(dropped, payload.data(), sizeof(*dropped));
  }
  return status;
}

NTSTATUS Connection::BoardEeprom(uint32_t board, std::vector<uint8_t>* image) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::BoardEeprom);
  head.arg0 = board;
  wire::Head reply{};
  // The payload is read straight into `image`.
  return Exchange(head, {}, &reply, image);
}

NTSTATUS Connection::Parameter(std::string_view name, bool set, std::optional<uint32_t>* value) {
  std::lock_guard<std::mutex> hold(io_);
  wire::Head head{};
  head.op = uint32_t(wire::Op::Parameter);
  // arg0 carries the value only when setting, and arg2 marks a set.
  head.arg0 = set ? value->value_or(0) : 0;
  head.arg2 = set ? 1 : 0;
  wire::Head reply{};
  std::vector<uint8_t> payload;
  NTSTATUS status = Exchange(
      head, {{reinterpret_cast<const uint8_t*>(name.data()), name.size()}}, &reply, &payload);
  // An arg1 of 1 in the reply means the service has a value for the name, given in arg0. Otherwise
  // `value` is cleared.
  if (NT_SUCCESS(status)) {
    *value = reply.arg1 == 1 ? std::optional<uint32_t>(reply.arg0) : std::nullopt;
  }
  return status;
}

}  // namespace z4817::client
