// What a capture application uses to reach a capture filter: open it by reference string,
// read its pins' data ranges, ask the framework for a format (the pin's intersection), create
// the pin, change its state, queue buffers and take them back with their stream headers, get
// and set properties (with basic support) and call methods, then close. Every request is one
// of the framework's request records (KSPROPERTY, KSP_PIN, KSMETHOD, KSPIN_CONNECT + format,
// KSSTREAM_HEADER); the classes here only build them and own what must stay alive.
//
// In-process, calls block only in platform waits, so a test thread that takes part in the simulation may
// use them; they run at PASSIVE_LEVEL.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework.h"
#include "remote.h"

namespace z4817::client {

// One client buffer: its stream header (with room for the frame information when
// `header_bytes` allows it) and its data. It must not be destroyed while queued on a pin.
class Buffer {
 public:
  explicit Buffer(ULONG frame_bytes,
                  ULONG header_bytes = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  PKSSTREAM_HEADER Header();
  // The frame information after the header; null when the header has no room for it.
  PKS_FRAME_INFO FrameInfo();
  std::span<uint8_t> Data() { return data_; }
  // The bytes the driver reported as used.
  std::span<const uint8_t> UsedData();
  // True from Queue until the buffer came back (ejected, or cancelled when its pin stopped).
  bool Queued();
  // The completion status once the buffer came back (STATUS_PENDING while queued).
  NTSTATUS Status() const { return io_status_.Status; }

 private:
  friend class Pin;
  friend class Connection;
  std::vector<uint64_t> header_;  // 8-byte aligned header storage
  std::vector<uint8_t> data_;
  IO_STATUS_BLOCK io_status_{};
  KEVENT done_{};
  bool queued_ = false;
};

class Pin {
 public:
  Pin() = default;
  ~Pin() { Close(); }
  Pin(Pin&& other) noexcept;
  Pin& operator=(Pin&& other) noexcept;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  bool IsOpen() const { return file_ != nullptr || remote_ != nullptr; }
  // The framework's file of an in-process pin (null for one opened through a Connection).
  hosted::ks::File* File() const { return file_; }

  // Moves the pin to `state` (the framework walks it there one step at a time).
  NTSTATUS SetState(KSSTATE state);
  NTSTATUS GetState(KSSTATE* state);
  // The format the pin was created with.
  NTSTATUS DataFormat(std::vector<uint8_t>* format);

  // Queues a buffer; STATUS_PENDING means queued (the header is reset to an empty frame first).
  NTSTATUS Queue(Buffer& buffer);
  // Waits for a queued buffer to come back: STATUS_SUCCESS, or STATUS_TIMEOUT after
  // `timeout_100ns` (negative: wait without a time-out).
  NTSTATUS Wait(Buffer& buffer, int64_t timeout_100ns);

  // Closes the pin: it is walked down to stop and every buffer still queued comes back
  // (cancelled). Idempotent.
  void Close();

  NTSTATUS Property(const void* request, ULONG request_length, void* data, ULONG data_length,
                    ULONG* returned);

  // Why the way to a service's pin failed ("" in-process, or while it works).
  std::string TransportError() const;

 private:
  friend class Filter;
  hosted::ks::File* file_ = nullptr;
  std::shared_ptr<Connection> remote_;  // through the service: the connection and its handle
  uint64_t handle_ = 0;
};

class Filter {
 public:
  Filter() = default;
  ~Filter() { Close(); }
  Filter(Filter&& other) noexcept;
  Filter& operator=(Filter&& other) noexcept;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Opens the filter `reference` ("z4817ev_chan1", ...) of a device.
  static NTSTATUS Open(hosted::ks::Device* device, std::u16string_view reference, Filter* filter);
  // Opens it on board `board` of the machine a service runs, through `connection`; its pins
  // go through the same connection.
  static NTSTATUS Open(std::shared_ptr<Connection> connection, uint32_t board,
                       std::u16string_view reference, Filter* filter);
  bool IsOpen() const { return file_ != nullptr || remote_ != nullptr; }
  // The framework's file of an in-process filter (null for one opened through a Connection).
  hosted::ks::File* File() const { return file_; }
  void Close();

  NTSTATUS PinCount(ULONG* count);
  // Each of the pin's data ranges, as the bytes of the range (FormatSize long).
  NTSTATUS DataRanges(ULONG pin_id, std::vector<std::vector<uint8_t>>* ranges);
  // The framework's intersection of one client range with the pin's ranges: a size query
  // first, then the format itself.
  NTSTATUS Intersect(ULONG pin_id, std::span<const uint8_t> range, std::vector<uint8_t>* format);
  // Creates pin `pin_id` with `format` (the bytes of a KSDATAFORMAT, FormatSize long) over the
  // standard streaming interface and medium.
  NTSTATUS CreatePin(ULONG pin_id, std::span<const uint8_t> format, Pin* pin);

  // A raw property request; `data` is in (SET) or out (GET).
  NTSTATUS Property(const void* request, ULONG request_length, void* data, ULONG data_length,
                    ULONG* returned);
  // Typed get and set for records that start with their KSPROPERTY (KSPROPERTY_VIDEOPROCAMP_S,
  // KSPROPERTY_VIDEODECODER_S, ...): the helper fills the head and sends the record as both the
  // request and the data.
  template <typename Record>
  NTSTATUS Get(const GUID& set, ULONG id, Record* record) {
    ULONG returned = 0;
    Head(set, id, KSPROPERTY_TYPE_GET, &record->Property);
    return Property(record, sizeof(Record), record, sizeof(Record), &returned);
  }
  template <typename Record>
  NTSTATUS Set(const GUID& set, ULONG id, Record record) {
    ULONG returned = 0;
    Head(set, id, KSPROPERTY_TYPE_SET, &record.Property);
    return Property(&record, sizeof(Record), &record, sizeof(Record), &returned);
  }
  // The basic-support description of a property (KSPROPERTY_DESCRIPTION and its member lists).
  // The request is a zeroed record of `request_bytes` (at least the item's minimum property
  // size, e.g. sizeof(KSPROPERTY_VIDEOPROCAMP_S)) that starts with the KSPROPERTY.
  NTSTATUS BasicSupport(const GUID& set, ULONG id, std::vector<uint8_t>* description,
                        ULONG request_bytes = sizeof(KSPROPERTY));

  // Calls a method: the request is a KSMETHOD (sent with KSMETHOD_TYPE_SEND); `data` is in and
  // out, `returned` gets what the method reports.
  NTSTATUS CallMethod(const GUID& set, ULONG id, void* data, ULONG data_length, ULONG* returned);
  NTSTATUS Method(const void* request, ULONG request_length, void* data, ULONG data_length,
                  ULONG* returned);

 private:
  static void Head(const GUID& set, ULONG id, ULONG flags, KSPROPERTY* property);
  hosted::ks::File* file_ = nullptr;
  std::shared_ptr<Connection> remote_;  // through the service: the connection and its handle
  uint64_t handle_ = 0;
};

}  // namespace z4817::client
