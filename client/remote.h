// The client library's way to a machine in another process: the framework's request records
// (open a filter by reference string, create a pin with KSPIN_CONNECT + format, KSPROPERTY and
// KSMETHOD requests with their data, stream headers with their buffers) carried over a local
// stream socket to the process that runs the driver (z4817 serve), and the answers carried back.
//
// Every message is one Head followed by `bytes` of payload. Requests carry a tag the answer
// repeats; a stream buffer's completion arrives later as its own message with the tag the read
// was queued with, its stream header and the bytes the driver used, so a frame crosses as one
// message and is received straight into the client's buffer.
#pragma once

#include <ks.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace z4817::client {

class Buffer;

namespace wire {

enum class Op : uint32_t {
  Hello = 1,        // -> Reply: arg0 = boards on the machine
  OpenFilter = 2,   // arg0 = board; payload: the reference string (UTF-16) -> Reply: handle
  CreatePin = 3,    // handle = filter; payload: KSPIN_CONNECT + KSDATAFORMAT -> Reply: handle
  Property = 4,     // handle; arg0 = request bytes, arg1 = data bytes, arg2 = 1 when data is
                    // given; payload: request, then data when given -> Reply: arg0 = returned,
                    // payload: the data buffer as the request left it (when given)
  Method = 5,       // as Property
  ReadStream = 6,   // handle = pin; tag names the buffer; arg0 = header bytes, arg1 = frame
                    // extent -> Reply (STATUS_PENDING once queued), then one Completion
  Close = 7,        // handle -> Reply
  BoardDrops = 8,   // arg0 = board, arg1 = slot -> Reply: payload: uint64 captures the board
                    // overwrote before the bus could carry them
  BoardEeprom = 9,  // arg0 = board -> Reply: payload: the bytes of the board's boot EEPROM
  Parameter = 10,   // payload: the name of one of the driver's parameters; arg2 = 1 sets it
                    // to arg0 first -> Reply: arg0 = its value, arg1 = 1 when it is set
  Reply = 100,      // status, and what the request's line above says
  Completion = 101, // tag of the read, status; arg0 = header bytes, arg1 = data bytes;
                    // payload: the stream header, then the data
  Refused = 102,    // a request the service could not take: payload is the reason (text)
};

struct Head {
  uint32_t bytes;   // payload bytes after the head
  uint32_t op;      // Op
  uint64_t tag;     // chosen by the requester, repeated in the answer
  uint64_t handle;  // a filter or pin of this connection
  uint32_t arg0;
  uint32_t arg1;
  uint32_t arg2;
  int32_t status;   // answers: NTSTATUS
};
static_assert(sizeof(Head) == 40);

// Limits a request must keep (the service refuses the rest).
inline constexpr uint32_t kMaxRequestBytes = 4096;       // a property or method request record
inline constexpr uint32_t kMaxDataBytes = 1u << 20;      // a property or method data buffer
inline constexpr uint32_t kMaxPayloadBytes = kMaxRequestBytes + kMaxDataBytes;
inline constexpr uint32_t kMaxHeaderBytes = 4096;        // a stream header with its extensions
inline constexpr uint32_t kMaxFrameBytes = 32u << 20;    // a stream buffer

// The service's socket in a system root.
inline constexpr char kSocketName[] = "z4817.sock";

// Sends the whole message (head, then each part); false when the peer is gone.
bool Send(int fd, const Head& head, std::initializer_list<std::span<const uint8_t>> parts);
// Receives exactly `bytes.size()` bytes; false at end of stream or on an error.
bool ReceiveAll(int fd, std::span<uint8_t> bytes);

}  // namespace wire

// One connection to the service. Filters and pins opened through it answer as in-process ones
// do. Thread-safe: one request at a time crosses; completions of stream buffers that arrive
// meanwhile are delivered to their buffers by whichever caller reads them.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the socket at `path`. Null with `error` set when nothing listens there
  // (`error` empty when no service runs: no socket, or one a dead service left).
  static std::shared_ptr<Connection> Open(const std::string& path, std::string* error);

  // The number of boards the service's machine has.
  uint32_t Boards() const { return boards_; }
  // Why the last request failed in the transport or was refused ("" when it did not).
  std::string LastError();

  NTSTATUS OpenFilter(uint32_t board, std::u16string_view reference, uint64_t* handle);
  NTSTATUS CreatePin(uint64_t filter, std::span<const uint8_t> connect, uint64_t* pin);
  NTSTATUS Request(wire::Op op, uint64_t handle, const void* request, ULONG request_length,
                   void* data, ULONG data_length, ULONG* returned);
  // Queues `buffer` on the pin; its header and data are filled when its completion arrives.
  NTSTATUS ReadStream(uint64_t pin, Buffer* buffer);
  // Waits until `buffer`'s completion has arrived or `timeout_100ns` passed (negative: no
  // time-out). STATUS_SUCCESS when it arrived, STATUS_TIMEOUT, or a failure when the service
  // is gone.
  NTSTATUS AwaitCompletion(Buffer* buffer, int64_t timeout_100ns);
  NTSTATUS Close(uint64_t handle);
  NTSTATUS BoardDrops(uint32_t board, uint32_t slot, uint64_t* dropped);
  NTSTATUS BoardEeprom(uint32_t board, std::vector<uint8_t>* image);
  // One of the driver's parameters in the service's registry, set to `*value` first when
  // `set`; `*value` is then what it holds (nullopt when it is not set).
  NTSTATUS Parameter(std::string_view name, bool set, std::optional<uint32_t>* value);

 private:
  Connection() = default;
  // Sends a request and reads until its reply (delivering completions); io_ held.
  NTSTATUS Exchange(wire::Head head, std::initializer_list<std::span<const uint8_t>> parts,
                    wire::Head* reply, std::vector<uint8_t>* payload);
  // Reads one message; a completion is delivered to its buffer. io_ held. False when the
  // connection is lost.
  bool ReadOne(wire::Head* head, std::vector<uint8_t>* payload);
  void Lost(const std::string& why);

  std::mutex io_;
  int fd_ = -1;
  uint32_t boards_ = 0;
  uint64_t next_tag_ = 1;
  std::map<uint64_t, Buffer*> queued_;  // guarded by io_; buffers whose completion is due
  std::string error_;                   // guarded by io_
  bool lost_ = false;                   // guarded by io_
};

}  // namespace z4817::client
