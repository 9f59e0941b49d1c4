// Filters and the clients' file interface: opening a filter by reference string, the pin
// property set the framework answers for every filter (pin types, instances, data ranges and
// data intersection through the pin's intersect handler), and the routing of property, method
// and stream requests to filters and pins.
#include "framework_internal.h"

#include <algorithm>
#include <cwctype>

namespace hosted::ks {

using namespace internal;

namespace {

// Two references match only when they have the same length and every pair of code units is equal
// after std::towlower, so "Wave" and "WAVE" match while "Wave" and "Waves" fail on the size check
// before any character is compared.
bool SameReference(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// The only accepted moves are Creating to Open, Open to Closing, and Creating or Closing to
// Closed; a move to Creating is never valid. Any other move bug checks with `call` as the culprit,
// so OpenFilter's failure path goes straight from Creating to Closed, and CloseFilter must pass
// through Closing.
void MoveObject(ObjectState& state, ObjectState to, const char* call) {
  bool valid = false;
  switch (to) {
    case ObjectState::Open:
      valid = state == ObjectState::Creating;
      break;
    case ObjectState::Closing:
      valid = state == ObjectState::Open;
      break;
    case ObjectState::Closed:
      valid = state == ObjectState::Creating || state == ObjectState::Closing;
      break;
    case ObjectState::Creating:
      break;
  }
  if (!valid) hosted::BugCheck(call, "invalid object state transition");
  state = to;
}

// Rounds up to the next multiple of 8, the spacing between entries of a KSMULTIPLE_ITEM list: 13
// becomes 16, 16 stays 16, 0 stays 0.
ULONG Align8(ULONG value) { return (value + 7u) & ~7u; }

// GUID_NULL on either side acts as a wildcard, so a range whose Specifier is GUID_NULL matches any
// specifier.
bool GuidMatches(const GUID& a, const GUID& b) {
  return IsEqualGUID(a, b) || IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL);
}

// Pins are stepped by the larger of the declared PinDescriptorSize and
// sizeof(KSPIN_DESCRIPTOR_EX), so a driver that declares bigger entries still gets the right slot:
// with a declared size of 200, pin 2 starts 400 bytes in. A null descriptor or an id at or past
// PinDescriptorsCount gives nullptr.
const KSPIN_DESCRIPTOR_EX* PinDescriptor(const KSFILTER_DESCRIPTOR* descriptor, ULONG id) {
  if (descriptor == nullptr || id >= descriptor->PinDescriptorsCount) return nullptr;
  ULONG stride = std::max<ULONG>(descriptor->PinDescriptorSize, sizeof(KSPIN_DESCRIPTOR_EX));
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
      reinterpret_cast<const unsigned char*>(descriptor->PinDescriptors) +
      static_cast<size_t>(id) * stride);
}

// `returned` is set to sizeof(T) before any check, so a client that sends no buffer
// (STATUS_BUFFER_OVERFLOW) or a short one (STATUS_BUFFER_TOO_SMALL) learns the size it needs.
template <typename T>
NTSTATUS Answer(const T& value, void* data, ULONG data_length, ULONG* returned) {
  *returned = sizeof(T);
  if (data_length == 0) return STATUS_BUFFER_OVERFLOW;
  if (data_length < sizeof(T)) return STATUS_BUFFER_TOO_SMALL;
  memcpy(data, &value, sizeof(T));
  return STATUS_SUCCESS;
}

// The answer is a KSMULTIPLE_ITEM header followed by each range padded to 8 bytes. With ranges of
// 64 and 52 bytes, the total is 8 + 64 + 56 = 128. A buffer of exactly 4 bytes receives only that
// total, one of exactly 8 bytes receives the header, and any other length must hold all 128 bytes.
NTSTATUS DataRanges(const KSPIN_DESCRIPTOR_EX* pin, void* data, ULONG data_length,
                    ULONG* returned) {
  const KSPIN_DESCRIPTOR& descriptor = pin->PinDescriptor;
  ULONG total = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < descriptor.DataRangesCount; ++i) {
    total += Align8(descriptor.DataRanges[i]->FormatSize);
  }
  KSMULTIPLE_ITEM header{total, descriptor.DataRangesCount};
  *returned = total;
  if (data_length == 0) return STATUS_BUFFER_OVERFLOW;
  if (data_length == sizeof(ULONG)) {
    memcpy(data, &total, sizeof(ULONG));
    *returned = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (data_length == sizeof(KSMULTIPLE_ITEM)) {
    memcpy(data, &header, sizeof(header));
    *returned = sizeof(header);
    return STATUS_SUCCESS;
  }
  if (data_length < total) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<unsigned char*>(data);
  // Zeroing first leaves the padding after each range zero rather than whatever the client's
  // buffer held.
  memset(out, 0, total);
  memcpy(out, &header, sizeof(header));
  ULONG offset = sizeof(header);
  for (ULONG i = 0; i < descriptor.DataRangesCount; ++i) {
    const KSDATARANGE* range = descriptor.DataRanges[i];
    memcpy(out + offset, range, range->FormatSize);
    offset += Align8(range->FormatSize);
  }
  return STATUS_SUCCESS;
}

// The platform's intersection: each client range in turn against each of the pin's ranges
// whose GUIDs match, through the pin's intersect handler; the first answer other than
// STATUS_NO_MATCH is the result.
NTSTATUS Intersect(FilterRecord* filter, const KSPIN_DESCRIPTOR_EX* pin, const void* request,
                   ULONG request_length, void* data, ULONG data_length, ULONG* returned) {
  // The request is a KSP_PIN followed by the client's own KSMULTIPLE_ITEM list of ranges, so it
  // must at least hold both headers.
  if (request_length < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
  // The copy sits in 8-aligned storage, rounded up to whole words, so the KSP_PIN and each client
  // range can be read in place through typed pointers and handed to the intersect handler.
  std::vector<uint64_t> request_copy((request_length + 7) / 8);
  memcpy(request_copy.data(), request, request_length);
  auto* bytes = reinterpret_cast<unsigned char*>(request_copy.data());
  auto* pin_request = reinterpret_cast<PKSP_PIN>(bytes);
  KSMULTIPLE_ITEM list;
  memcpy(&list, bytes + sizeof(KSP_PIN), sizeof(list));
  // list.Size counts its own header and must fit in what follows the KSP_PIN; a Size smaller than
  // the header or reaching past the request is rejected before any range is read.
  if (list.Size < sizeof(KSMULTIPLE_ITEM) || list.Size > request_length - sizeof(KSP_PIN)) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG offset = sizeof(KSMULTIPLE_ITEM);
  for (ULONG n = 0; n < list.Count; ++n) {
    // offset is measured from the list header. Each client range must have room for a KSDATARANGE
    // and a FormatSize that lies within the list, so a range can never reach past the bytes that
    // were copied.
    if (list.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
    auto* client = reinterpret_cast<PKSDATARANGE>(bytes + sizeof(KSP_PIN) + offset);
    if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > list.Size - offset) {
      return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& descriptor = pin->PinDescriptor;
    for (ULONG i = 0; i < descriptor.DataRangesCount; ++i) {
      PKSDATARANGE mine = descriptor.DataRanges[i];
      if (!GuidMatches(client->MajorFormat, mine->MajorFormat) ||
          !GuidMatches(client->SubFormat, mine->SubFormat) ||
          !GuidMatches(client->Specifier, mine->Specifier)) {
        continue;
      }
      NTSTATUS status = STATUS_NO_MATCH;
      ULONG size = 0;
      if (pin->IntersectHandler != nullptr) {
        // The scratch output is 8-aligned and one word longer than needed, so it is never empty.
        // The handler still receives a null buffer when the client gave none, which is its cue to
        // report only the size it needs.
        std::vector<uint64_t> out((data_length + 7) / 8 + 1);
        ULONG_PTR information = 0;
        status = WithIrp(
            filter, 0,
            [&](PIRP irp) {
              NTSTATUS result = pin->IntersectHandler(&filter->ks, irp, pin_request, client, mine,
                                                      data_length,
                                                      data_length > 0 ? out.data() : nullptr,
                                                      &size);
              CheckReturnedPassive("intersect handler");
              return result;
            },
            &information);
        // Only a successful answer is copied out. A size larger than the client's buffer bug
        // checks here because the copy would overrun it. Other statuses, such as a size query,
        // pass `size` back without copying anything.
        if (status == STATUS_SUCCESS) {
          if (size > data_length) {
            hosted::BugCheck("intersect handler", "reported a format larger than the buffer");
          }
          memcpy(data, out.data(), size);
        }
      } else {
        // No handler: the pin's own range is the format.
        size = mine->FormatSize;
        if (data_length == 0) {
          status = STATUS_BUFFER_OVERFLOW;
        } else if (data_length < size) {
          status = STATUS_BUFFER_TOO_SMALL;
        } else {
          memcpy(data, mine, size);
          status = STATUS_SUCCESS;
        }
      }
      // Any status other than STATUS_NO_MATCH ends the search, including a size query or a
      // failure, and its size becomes the returned count.
      if (status != STATUS_NO_MATCH) {
        *returned = size;
        return status;
      }
    }
    // Client ranges are spaced by their 8-aligned size. The loop stops once the next offset passes
    // the list's end even if Count claims more, and STATUS_NO_MATCH means no range pair produced
    // an answer.
    offset += Align8(client->FormatSize);
    if (offset > list.Size) break;
  }
  return STATUS_NO_MATCH;
}

}  // namespace

namespace internal {

// Every pin property reports as settable through KSPROPERTY_TYPE_SETSUPPORT, and any request that
// is not a GET is STATUS_NOT_FOUND. KSPROPERTY_PIN_CTYPES needs only the KSPROPERTY head. Every
// other id needs a full KSP_PIN whose PinId names an existing pin, else STATUS_INVALID_PARAMETER.
NTSTATUS FilterPinProperty(FilterRecord* filter, const KSPROPERTY* request,
                           ULONG request_length, void* data, ULONG data_length,
                           ULONG* returned) {
  *returned = 0;
  const KSFILTER_DESCRIPTOR* descriptor = filter->ks.Descriptor;
  if (request->Flags & KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  if (!(request->Flags & KSPROPERTY_TYPE_GET)) return STATUS_NOT_FOUND;
  if (request->Id == KSPROPERTY_PIN_CTYPES) {
    return Answer<ULONG>(descriptor->PinDescriptorsCount, data, data_length, returned);
  }
  if (request_length < sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
  KSP_PIN pin_request;
  memcpy(&pin_request, request, sizeof(pin_request));
  const KSPIN_DESCRIPTOR_EX* pin = PinDescriptor(descriptor, pin_request.PinId);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  switch (request->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      // Pairs the pin's InstancesPossible with the number of pins of that id the filter has open
      // now.
      KSPIN_CINSTANCES instances{pin->InstancesPossible,
                                 KsFilterGetChildPinCount(&filter->ks, pin_request.PinId)};
      return Answer(instances, data, data_length, returned);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
      return Answer<ULONG>(pin->InstancesNecessary, data, data_length, returned);
    case KSPROPERTY_PIN_DATAFLOW:
      return Answer<KSPIN_DATAFLOW>(pin->PinDescriptor.DataFlow, data, data_length, returned);
    case KSPROPERTY_PIN_COMMUNICATION:
      return Answer<KSPIN_COMMUNICATION>(pin->PinDescriptor.Communication, data, data_length,
                                         returned);
    case KSPROPERTY_PIN_CATEGORY:
      // A pin without a category answers STATUS_NOT_FOUND instead of a null GUID.
      if (pin->PinDescriptor.Category == nullptr) return STATUS_NOT_FOUND;
      return Answer<GUID>(*pin->PinDescriptor.Category, data, data_length, returned);
    case KSPROPERTY_PIN_DATARANGES:
      return DataRanges(pin, data, data_length, returned);
    case KSPROPERTY_PIN_DATAINTERSECTION:
      return Intersect(filter, pin, request, request_length, data, data_length, returned);
    default:
      return STATUS_NOT_FOUND;
  }
}

// Steps run in a fixed order: the control mutex is held from Closing through Closed, pins are
// closed before the driver's Close sees the filter, and the bag is freed only after Close.
void CloseFilter(FilterRecord* filter) {
  BeginClose(filter);
  LockMutex(&filter->control);
  MoveObject(filter->state, ObjectState::Closing, "CloseFilter");
  // The front pin is read under the core lock, which is released before ClosePin runs. The loop
  // ends only when the list is empty, so each ClosePin must take its pin out of filter->pins.
  for (;;) {
    PinRecord* pin = nullptr;
    {
      std::lock_guard guard(TheCore().lock);
      if (!filter->pins.empty()) pin = filter->pins.front();
    }
    if (pin == nullptr) break;
    ClosePin(pin);
  }
  const KSFILTER_DISPATCH* dispatch = filter->ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->Close != nullptr) {
    WithSystemIrp(filter, [&](PIRP irp) { dispatch->Close(&filter->ks, irp); });
    CheckReturnedPassive("filter Close");
  }
  MoveObject(filter->state, ObjectState::Closed, "CloseFilter");
  UnlockMutex(&filter->control);
  FreeBag(filter);
  {
    std::lock_guard guard(TheCore().lock);
    auto* factory = static_cast<FactoryRecord*>(filter->parent);
    factory->filters.erase(std::remove(factory->filters.begin(), factory->filters.end(), filter),
                           factory->filters.end());
    // Clearing the file's link makes later requests on it fail with STATUS_DEVICE_NOT_CONNECTED,
    // and FilterOf then gives null; CloseFile only forgets such a file.
    if (filter->file != nullptr) filter->file->object = nullptr;
  }
  Unregister(&filter->ks);
  delete filter;
}

}  // namespace internal

NTSTATUS OpenFilter(Device* device, std::u16string_view reference, File** filter) {
  RequirePassive("OpenFilter");
  *filter = nullptr;
  // The device pointer is checked against the framework's registered objects; anything else is a
  // bug check, not an error status.
  Object* object = Find(reinterpret_cast<const void*>(device));
  if (object == nullptr || object->kind != Kind::Device) {
    hosted::BugCheck("OpenFilter", "not a device of the framework");
  }
  auto* record = static_cast<DeviceRecord*>(object);
  FactoryRecord* factory = nullptr;
  {
    std::lock_guard guard(TheCore().lock);
    if (record->state != DeviceState::Started) return STATUS_DEVICE_NOT_READY;
    // The loop does not stop at a match, so when two factories share a reference, the last in the
    // list is opened.
    for (FactoryRecord* candidate : record->factories) {
      if (SameReference(candidate->reference, reference)) factory = candidate;
    }
  }
  if (factory == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* created = new FilterRecord();
  created->parent = factory;
  created->device = record;
  created->ks.Descriptor = factory->ks.FilterDescriptor;
  created->ks.Bag = &created->bag;
  created->ks.Context = factory->ks.Context;
  InitObject(created, &created->ks);
  // The filter is held under its control mutex and listed on its factory before the driver's
  // Create runs; the mutex is released only once the outcome is settled.
  LockMutex(&created->control);
  {
    std::lock_guard guard(TheCore().lock);
    factory->filters.push_back(created);
  }
  const KSFILTER_DISPATCH* dispatch = created->ks.Descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  if (dispatch != nullptr && dispatch->Create != nullptr) {
    status = WithIrp(created, 0, [&](PIRP irp) { return dispatch->Create(&created->ks, irp); },
                     nullptr);
    CheckReturnedPassive("filter Create");
  }
  // A failed Create undoes the set-up in reverse: the filter goes from Creating to Closed, is
  // unlisted and unregistered, and no File is made, so the client receives only Create's status.
  if (!NT_SUCCESS(status)) {
    MoveObject(created->state, ObjectState::Closed, "OpenFilter");
    UnlockMutex(&created->control);
    FreeBag(created);
    {
      std::lock_guard guard(TheCore().lock);
      factory->filters.erase(std::remove(factory->filters.begin(), factory->filters.end(), created),
                             factory->filters.end());
    }
    Unregister(&created->ks);
    delete created;
    return status;
  }
  MoveObject(created->state, ObjectState::Open, "OpenFilter");
  // The File and the filter point at each other, and the File joins the core's set of open files
  // under the lock so that EnterFile and CloseFile accept it.
  auto* file = new File{Kind::Filter, created};
  {
    std::lock_guard guard(TheCore().lock);
    created->file = file;
    TheCore().files.insert(file);
  }
  UnlockMutex(&created->control);
  *filter = file;
  return STATUS_SUCCESS;
}

namespace {

// Resolves a client's file to its live object and holds it for the request.
Object* EnterFile(File* file, const char* call) {
  // An unknown File is a bug check. A File whose object is already gone, or whose object
  // EnterRequest refuses, gives nullptr, which callers turn into STATUS_DEVICE_NOT_CONNECTED. Each
  // non-null result must be matched by LeaveRequest.
  Object* object = nullptr;
  {
    std::lock_guard guard(TheCore().lock);
    if (TheCore().files.count(file) == 0) hosted::BugCheck(call, "not an open file");
    object = file->object;
  }
  if (object == nullptr || !EnterRequest(object)) return nullptr;
  return object;
}

}  // namespace

NTSTATUS CreatePin(File* filter, const KSPIN_CONNECT* connect, ULONG length, File** pin) {
  RequirePassive("CreatePin");
  *pin = nullptr;
  Object* object = EnterFile(filter, "CreatePin");
  if (object == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  // Pins can only be created on filter files; a pin file gets STATUS_INVALID_DEVICE_REQUEST.
  if (object->kind == Kind::Filter) {
    status = CreatePinOn(static_cast<FilterRecord*>(object), connect, length, pin);
  }
  LeaveRequest(object);
  return status;
}

NTSTATUS Property(File* file, const void* request, ULONG request_length, void* data,
                  ULONG data_length, ULONG* returned) {
  RequirePassive("Property");
  *returned = 0;
  if (request == nullptr || request_length < sizeof(KSPROPERTY)) return STATUS_INVALID_PARAMETER;
  // A null data pointer forces a zero length, so every handler sees it as a size query.
  if (data == nullptr) data_length = 0;
  Object* object = EnterFile(file, "Property");
  if (object == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  KSPROPERTY property;
  memcpy(&property, request, sizeof(property));
  NTSTATUS status;
  if (object->kind == Kind::Filter) {
    auto* filter = static_cast<FilterRecord*>(object);
    // For filters, the framework itself answers the pin set, and every other set goes to the
    // driver's automation table. For pins, the connection set goes to PinProperty, which receives
    // only the copied KSPROPERTY head.
    if (IsEqualGUID(property.Set, KSPROPSETID_Pin)) {
      // The pin property set reads past the KSPROPERTY head (KSP_PIN, the client's ranges).
      std::vector<uint64_t> copy((request_length + 7) / 8);
      memcpy(copy.data(), request, request_length);
      status = FilterPinProperty(filter, reinterpret_cast<const KSPROPERTY*>(copy.data()),
                                 request_length, data, data_length, returned);
    } else {
      status = AutomationProperty(filter, filter->ks.Descriptor->AutomationTable, request,
                                  request_length, data, data_length, returned);
    }
  } else {
    auto* pin_record = static_cast<PinRecord*>(object);
    if (IsEqualGUID(property.Set, KSPROPSETID_Connection)) {
      status = PinProperty(pin_record, &property, request_length, data, data_length, returned);
    } else {
      status = AutomationProperty(pin_record, pin_record->ks.Descriptor->AutomationTable,
                                  request, request_length, data, data_length, returned);
    }
  }
  LeaveRequest(object);
  return status;
}

NTSTATUS Method(File* file, const void* request, ULONG request_length, void* data,
                ULONG data_length, ULONG* returned) {
  RequirePassive("Method");
  *returned = 0;
  if (data == nullptr) data_length = 0;
  Object* object = EnterFile(file, "Method");
  if (object == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  // No method set is answered by the framework itself; every method goes to the automation table
  // of the filter or pin behind the file.
  const KSAUTOMATION_TABLE* table =
      object->kind == Kind::Filter ? static_cast<FilterRecord*>(object)->ks.Descriptor->AutomationTable
                                   : static_cast<PinRecord*>(object)->ks.Descriptor->AutomationTable;
  NTSTATUS status =
      AutomationMethod(object, table, request, request_length, data, data_length, returned);
  LeaveRequest(object);
  return status;
}

NTSTATUS ReadStream(File* pin, PKSSTREAM_HEADER header, PIO_STATUS_BLOCK io_status,
                    PKEVENT done) {
  RequirePassive("ReadStream");
  Object* object = EnterFile(pin, "ReadStream");
  if (object == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  // Buffers can only be queued on pin files; a filter file gets STATUS_INVALID_DEVICE_REQUEST.
  if (object->kind == Kind::Pin) {
    status = QueueBuffer(static_cast<PinRecord*>(object), header, io_status, done);
  }
  LeaveRequest(object);
  return status;
}

void CloseFile(File* file) {
  RequirePassive("CloseFile");
  // The core lock is not held across CloseFilter or ClosePin, since CloseFilter takes that lock
  // itself. The File is erased and deleted whether or not an object was still attached.
  Object* object = nullptr;
  {
    std::lock_guard guard(TheCore().lock);
    if (TheCore().files.count(file) == 0) hosted::BugCheck("CloseFile", "not an open file");
    object = file->object;
  }
  if (object != nullptr) {
    if (object->kind == Kind::Filter) {
      CloseFilter(static_cast<FilterRecord*>(object));
    } else {
      ClosePin(static_cast<PinRecord*>(object));
    }
  }
  std::lock_guard guard(TheCore().lock);
  TheCore().files.erase(file);
  delete file;
}

// The file's own kind decides here, and null comes back once the device has closed the object
// behind the file.
PKSFILTER FilterOf(File* file) {
  std::lock_guard guard(TheCore().lock);
  if (file->object == nullptr || file->kind != Kind::Filter) return nullptr;
  return &static_cast<FilterRecord*>(file->object)->ks;
}

PKSPIN PinOf(File* file) {
  std::lock_guard guard(TheCore().lock);
  if (file->object == nullptr || file->kind != Kind::Pin) return nullptr;
  return &static_cast<PinRecord*>(file->object)->ks;
}

// Each count is read under the core lock, a snapshot that other threads may change right after.
size_t OpenFileCount() {
  std::lock_guard guard(TheCore().lock);
  return TheCore().files.size();
}

size_t LiveObjectCount() {
  std::lock_guard guard(TheCore().lock);
  return TheCore().objects.size();
}

size_t AttemptProcessingOnUnknownPins() {
  std::lock_guard guard(TheCore().lock);
  return TheCore().unknown_attempts;
}

}  // namespace hosted::ks
