// The capture client library: request records built and sent through the framework's file
// interface.
#include "ks_client.h"

#include <cstring>

#include "hosted_kernel.h"

namespace z4817::client {

namespace ks = hosted::ks;

// ---- Buffer -------------------------------------------------------------------------------

Buffer::Buffer(ULONG frame_bytes, ULONG header_bytes)
    : header_((header_bytes + 7) / 8), data_(frame_bytes) {
  // A notification event stays signaled once set until something clears it, which is how Queued
  // tells a returned buffer from a pending one.
  KeInitializeEvent(&done_, NotificationEvent, FALSE);
  // A buffer that was never queued reports success, so Wait on it returns STATUS_SUCCESS at once.
  io_status_.Status = STATUS_SUCCESS;
}

Buffer::~Buffer() {
  // The framework or the connection still holds pointers to this buffer's header, status block and
  // event while it is queued, so destroying it then halts the run.
  if (Queued()) hosted::BugCheck("client Buffer", "destroyed while queued on a pin");
}

// queued_ is set only by a Queue that got STATUS_PENDING and is cleared only by Wait, while the
// event is set at completion. A buffer that came back but was not yet waited for therefore already
// reads as not queued.
bool Buffer::Queued() { return queued_ && KeReadStateEvent(&done_) == 0; }

// header_ holds 64-bit words, so the header starts 8-byte aligned. A header_bytes of 20 rounds up
// to 3 words, which is 24 bytes.
PKSSTREAM_HEADER Buffer::Header() { return reinterpret_cast<PKSSTREAM_HEADER>(header_.data()); }

PKS_FRAME_INFO Buffer::FrameInfo() {
  // The room is the word count times 8. When only the bare header fits, there is no frame
  // information and null is returned.
  if (header_.size() * 8 < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) return nullptr;
  return reinterpret_cast<PKS_FRAME_INFO>(reinterpret_cast<uint8_t*>(header_.data()) +
                                          sizeof(KSSTREAM_HEADER));
}

std::span<const uint8_t> Buffer::UsedData() {
  ULONG used = Header()->DataUsed;
  // DataUsed is clamped so a reported size larger than the buffer cannot make the span reach past
  // data_. With data_ of 4096 bytes and DataUsed 5000, the span is 4096 bytes.
  if (used > data_.size()) used = static_cast<ULONG>(data_.size());
  return std::span<const uint8_t>(data_.data(), used);
}

// ---- Pin ----------------------------------------------------------------------------------

Pin::Pin(Pin&& other) noexcept
    : file_(other.file_), remote_(std::move(other.remote_)), handle_(other.handle_) {
  // The moved-from pin keeps no file, an empty connection and handle 0, so its destructor's Close
  // does nothing.
  other.file_ = nullptr;
  other.handle_ = 0;
}

Pin& Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    // The pin's own file or service handle is released before it takes the other's, so nothing is
    // leaked.
    Close();
    file_ = other.file_;
    remote_ = std::move(other.remote_);
    handle_ = other.handle_;
    other.file_ = nullptr;
    other.handle_ = 0;
  }
  return *this;
}

void Pin::Close() {
  // A pin is either remote or in-process. The remote branch returns before the file is looked at.
  if (remote_ != nullptr) {
    // A handle the service no longer has (its filter closed first) is only forgotten.
    (void)remote_->Close(handle_);
    remote_.reset();
    // Handle and connection are reset, so a second Close returns at once.
    handle_ = 0;
    return;
  }
  if (file_ == nullptr) return;
  ks::CloseFile(file_);
  // A null file makes Close idempotent and makes Property and Queue report
  // STATUS_INVALID_DEVICE_STATE afterwards.
  file_ = nullptr;
}

NTSTATUS Pin::Property(const void* request, ULONG request_length, void* data,
                       ULONG data_length, ULONG* returned) {
  if (remote_ != nullptr) {
    // A remote pin sends the same record bytes over the connection, as a property operation on the
    // pin's service handle.
    return remote_->Request(wire::Op::Property, handle_, request, request_length, data,
                            data_length, returned);
  }
  if (file_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return ks::Property(file_, request, request_length, data, data_length, returned);
}

std::string Pin::TransportError() const {
  // Only a remote pin has a transport. The connection returns its error text under its own lock.
  return remote_ != nullptr ? remote_->LastError() : std::string();
}

NTSTATUS Pin::SetState(KSSTATE state) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Flags = KSPROPERTY_TYPE_SET;
  ULONG returned = 0;
  // For a SET, the new state is the request's data.
  return Property(&request, sizeof(request), &state, sizeof(state), &returned);
}

NTSTATUS Pin::GetState(KSSTATE* state) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Flags = KSPROPERTY_TYPE_GET;
  ULONG returned = 0;
  return Property(&request, sizeof(request), state, sizeof(*state), &returned);
}

NTSTATUS Pin::DataFormat(std::vector<uint8_t>* format) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
  request.Flags = KSPROPERTY_TYPE_GET;
  ULONG size = 0;
  // The first call has no data buffer and acts as a size query, answered with
  // STATUS_BUFFER_OVERFLOW and the needed size. A success here means the format cannot be read
  // this way and becomes STATUS_UNSUCCESSFUL; any other failure is passed on.
  NTSTATUS status = Property(&request, sizeof(request), nullptr, 0, &size);
  if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  format->assign(size, 0);
  ULONG returned = 0;
  status = Property(&request, sizeof(request), format->data(), size, &returned);
  // The vector is shrunk to the bytes actually returned.
  if (NT_SUCCESS(status)) format->resize(returned);
  return status;
}

NTSTATUS Pin::Queue(Buffer& buffer) {
  if (file_ == nullptr && remote_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // A pending buffer's header and status are still in use, so queueing it twice is refused.
  if (buffer.Queued()) return STATUS_INVALID_PARAMETER;
  PKSSTREAM_HEADER header = buffer.Header();
  // The whole header storage is zeroed, frame information included, so a reused buffer carries
  // nothing from its last frame.
  memset(buffer.header_.data(), 0, buffer.header_.size() * 8);
  // Size is the full rounded room, not the header_bytes asked for, so the driver sees every byte
  // it may write.
  header->Size = static_cast<ULONG>(buffer.header_.size() * 8);
  header->FrameExtent = static_cast<ULONG>(buffer.data_.size());
  header->Data = buffer.data_.data();
  // ExtendedHeaderSize is set only when the frame information fits behind the header.
  if (PKS_FRAME_INFO info = buffer.FrameInfo()) info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
  buffer.io_status_.Status = STATUS_PENDING;
  buffer.io_status_.Information = 0;
  // The connection sets done_ itself when the completion arrives, so the event must be cleared
  // first. Otherwise a buffer reused after an earlier completion would read as already done.
  if (remote_ != nullptr) KeClearEvent(&buffer.done_);
  NTSTATUS status = remote_ != nullptr
                        ? remote_->ReadStream(handle_, &buffer)
                        : ks::ReadStream(file_, header, &buffer.io_status_, &buffer.done_);
  // Only STATUS_PENDING means the buffer is held. Any immediate result is stored as the final
  // status, so Wait returns it without waiting.
  if (status == STATUS_PENDING) {
    buffer.queued_ = true;
  } else {
    buffer.io_status_.Status = status;
  }
  return status;
}

NTSTATUS Pin::Wait(Buffer& buffer, int64_t timeout_100ns) {
  // A buffer that is not queued, never was or was already collected, gives its last status without
  // waiting.
  if (!buffer.queued_) return buffer.io_status_.Status;
  if (remote_ != nullptr) {
    // The connection reads messages until this buffer's completion is in or the time runs out. On
    // a time-out queued_ stays set, so Wait can be called again.
    NTSTATUS status = remote_->AwaitCompletion(&buffer, timeout_100ns);
    if (status == STATUS_TIMEOUT) return STATUS_TIMEOUT;
    buffer.queued_ = false;
    // A transport failure is returned instead of the buffer's status. The buffer itself was
    // already marked cancelled when the connection was lost.
    return NT_SUCCESS(status) ? buffer.io_status_.Status : status;
  }
  LARGE_INTEGER timeout;
  // A negative QuadPart is a relative time in 100 ns units, so 10'000'000 waits one second. A
  // negative timeout_100ns passes null and waits without limit.
  timeout.QuadPart = -timeout_100ns;
  NTSTATUS status = KeWaitForSingleObject(&buffer.done_, Executive, KernelMode, FALSE,
                                          timeout_100ns < 0 ? nullptr : &timeout);
  if (status == STATUS_TIMEOUT) return STATUS_TIMEOUT;
  // Collection is recorded only after a real completion, so a timed-out buffer stays queued.
  buffer.queued_ = false;
  return buffer.io_status_.Status;
}

// ---- Filter -------------------------------------------------------------------------------

Filter::Filter(Filter&& other) noexcept
    : file_(other.file_), remote_(std::move(other.remote_)), handle_(other.handle_) {
  other.file_ = nullptr;
  other.handle_ = 0;
}

Filter& Filter::operator=(Filter&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = other.file_;
    remote_ = std::move(other.remote_);
    handle_ = other.handle_;
    other.file_ = nullptr;
    other.handle_ = 0;
  }
  return *this;
}

NTSTATUS Filter::Open(hosted::ks::Device* device, std::u16string_view reference, Filter* filter) {
  // The filter is closed first, so reusing it for another open releases the old one. On failure it
  // stays closed.
  filter->Close();
  return ks::OpenFilter(device, reference, &filter->file_);
}

NTSTATUS Filter::Open(std::shared_ptr<Connection> connection, uint32_t board,
                      std::u16string_view reference, Filter* filter) {
  filter->Close();
  uint64_t handle = 0;
  // The handle and connection are stored only on success. On failure the filter stays closed and
  // this reference to the connection is dropped.
  NTSTATUS status = connection->OpenFilter(board, reference, &handle);
  if (NT_SUCCESS(status)) {
    // The filter and every pin created from it share this connection.
    filter->remote_ = std::move(connection);
    filter->handle_ = handle;
  }
  return status;
}

void Filter::Close() {
  if (remote_ != nullptr) {
    // A handle the service no longer has (its filter closed first) is only forgotten.
    (void)remote_->Close(handle_);
    remote_.reset();
    handle_ = 0;
    return;
  }
  if (file_ == nullptr) return;
  ks::CloseFile(file_);
  file_ = nullptr;
}

void Filter::Head(const GUID& set, ULONG id, ULONG flags, KSPROPERTY* property) {
  // Only these three fields are written. The callers here zero the rest of the record beforehand.
  property->Set = set;
  property->Id = id;
  property->Flags = flags;
}

NTSTATUS Filter::Property(const void* request, ULONG request_length, void* data,
                          ULONG data_length, ULONG* returned) {
  if (remote_ != nullptr) {
    return remote_->Request(wire::Op::Property, handle_, request, request_length, data,
                            data_length, returned);
  }
  if (file_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return ks::Property(file_, request, request_length, data, data_length, returned);
}

NTSTATUS Filter::Method(const void* request, ULONG request_length, void* data,
                        ULONG data_length, ULONG* returned) {
  if (remote_ != nullptr) {
    return remote_->Request(wire::Op::Method, handle_, request, request_length, data,
                            data_length, returned);
  }
  if (file_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return ks::Method(file_, request, request_length, data, data_length, returned);
}

NTSTATUS Filter::PinCount(ULONG* count) {
  KSPROPERTY request{};
  Head(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, &request);
  ULONG returned = 0;
  return Property(&request, sizeof(request), count, sizeof(*count), &returned);
}

NTSTATUS Filter::DataRanges(ULONG pin_id, std::vector<std::vector<uint8_t>>* ranges) {
  ranges->clear();
  KSP_PIN request{};
  Head(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, &request.Property);
  request.PinId = pin_id;
  ULONG size = 0;
  // This is a size query as in DataFormat, and needs the same STATUS_BUFFER_OVERFLOW answer.
  NTSTATUS status = Property(&request, sizeof(request), nullptr, 0, &size);
  if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  // The reply is held in whole words: a size of 100 bytes gives 13 words, 104 bytes.
  std::vector<uint64_t> list((size + 7) / 8);
  ULONG returned = 0;
  status = Property(&request, sizeof(request), list.data(), size, &returned);
  if (!NT_SUCCESS(status)) return status;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list.data());
  KSMULTIPLE_ITEM header;
  // The reply starts with a KSMULTIPLE_ITEM whose Count gives the number of ranges packed after
  // it.
  memcpy(&header, bytes, sizeof(header));
  size_t offset = sizeof(header);
  for (ULONG i = 0; i < header.Count; ++i) {
    KSDATARANGE range;
    // Each range is checked against the returned length before it is copied. A malformed reply
    // fails the call, and `ranges` keeps the entries already copied.
    if (offset + sizeof(range) > returned) return STATUS_UNSUCCESSFUL;
    memcpy(&range, bytes + offset, sizeof(range));
    // A FormatSize smaller than a KSDATARANGE, or one reaching past the reply, is rejected.
    if (range.FormatSize < sizeof(range) || offset + range.FormatSize > returned) {
      return STATUS_UNSUCCESSFUL;
    }
    ranges->emplace_back(bytes + offset, bytes + offset + range.FormatSize);
    // Ranges start on 8-byte boundaries, so a FormatSize of 68 moves the offset by 72.
    offset += (range.FormatSize + 7u) & ~7u;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Filter::Intersect(ULONG pin_id, std::span<const uint8_t> range,
                           std::vector<uint8_t>* format) {
  format->clear();
  // The client range is padded to 8 bytes, so 68 bytes become 72.
  ULONG range_bytes = static_cast<ULONG>((range.size() + 7) & ~size_t{7});
  // The request layout is KSP_PIN, then a KSMULTIPLE_ITEM, then the padded range.
  ULONG request_bytes = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + range_bytes;
  std::vector<uint64_t> request((request_bytes + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(request.data());
  auto* head = reinterpret_cast<KSP_PIN*>(bytes);
  Head(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, &head->Property);
  head->PinId = pin_id;
  // The list's Size counts itself and the padded range, and its Count is 1.
  KSMULTIPLE_ITEM list{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + range_bytes), 1};
  memcpy(bytes + sizeof(KSP_PIN), &list, sizeof(list));
  // The padding after the range stays zero from the vector's initialization.
  memcpy(bytes + sizeof(KSP_PIN) + sizeof(list), range.data(), range.size());
  ULONG size = 0;
  NTSTATUS status = Property(request.data(), request_bytes, nullptr, 0, &size);
  if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  format->assign(size, 0);
  ULONG returned = 0;
  status = Property(request.data(), request_bytes, format->data(), size, &returned);
  if (NT_SUCCESS(status)) {
    format->resize(returned);
  } else {
    format->clear();
  }
  return status;
}

NTSTATUS Filter::CreatePin(ULONG pin_id, std::span<const uint8_t> format, Pin* pin) {
  if (file_ == nullptr && remote_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // The target pin is closed before reuse. An unopened filter returns earlier, leaving the pin
  // untouched.
  pin->Close();
  // The format bytes follow the KSPIN_CONNECT directly. The record buffer is rounded up to whole
  // words and zeroed.
  ULONG length = static_cast<ULONG>(sizeof(KSPIN_CONNECT) + format.size());
  std::vector<uint64_t> request((length + 7) / 8);
  auto* connect = reinterpret_cast<KSPIN_CONNECT*>(request.data());
  connect->Interface.Set = KSINTERFACESETID_Standard;
  connect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  connect->Medium.Set = KSMEDIUMSETID_Standard;
  connect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
  connect->PinId = pin_id;
  connect->PinToHandle = nullptr;
  connect->Priority.PriorityClass = KSPRIORITY_NORMAL;
  connect->Priority.PrioritySubClass = 1;
  // connect + 1 is the first byte after the KSPIN_CONNECT.
  memcpy(connect + 1, format.data(), format.size());
  if (remote_ != nullptr) {
    uint64_t handle = 0;
    NTSTATUS status = remote_->CreatePin(
        handle_, {reinterpret_cast<const uint8_t*>(request.data()), length}, &handle);
    if (NT_SUCCESS(status)) {
      // A remote pin shares the filter's connection and gets the service's new handle.
      pin->remote_ = remote_;
      pin->handle_ = handle;
    }
    return status;
  }
  // For an in-process pin, ks::CreatePin writes the pin's file.
  return ks::CreatePin(file_, connect, length, &pin->file_);
}

NTSTATUS Filter::BasicSupport(const GUID& set, ULONG id, std::vector<uint8_t>* description,
                              ULONG request_bytes) {
  description->clear();
  // Requests shorter than a KSPROPERTY are raised to one, so Head always has room for its fields.
  // The rest of the record stays zero.
  if (request_bytes < sizeof(KSPROPERTY)) request_bytes = sizeof(KSPROPERTY);
  std::vector<uint64_t> request((request_bytes + 7) / 8);
  Head(set, id, KSPROPERTY_TYPE_BASICSUPPORT, reinterpret_cast<KSPROPERTY*>(request.data()));
  ULONG size = 0;
  NTSTATUS status = Property(request.data(), request_bytes, nullptr, 0, &size);
  if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  // The reply lands in word storage, and `description` gets its first `returned` bytes.
  std::vector<uint64_t> out((size + 7) / 8);
  ULONG returned = 0;
  status = Property(request.data(), request_bytes, out.data(), size, &returned);
  if (NT_SUCCESS(status)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
    description->assign(bytes, bytes + returned);
  }
  return status;
}

NTSTATUS Filter::CallMethod(const GUID& set, ULONG id, void* data, ULONG data_length,
                            ULONG* returned) {
  KSMETHOD request{};
  request.Set = set;
  request.Id = id;
  // The method is sent with KSMETHOD_TYPE_SEND, and `data` is passed as both input and output.
  request.Flags = KSMETHOD_TYPE_SEND;
  return Method(&request, sizeof(request), data, data_length, returned);
}

}  // namespace z4817::client
