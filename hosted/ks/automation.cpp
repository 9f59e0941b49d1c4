// Property and method requests through an automation table, as the platform's property and
// method handlers serve them: the set is found by GUID and the item by id (STATUS_NOT_FOUND
// otherwise), the request must be at least the item's minimum (STATUS_INVALID_PARAMETER), the
// data buffer at least the item's minimum data (a zero-length buffer is a size query answered
// with STATUS_BUFFER_OVERFLOW, a shorter one is refused with STATUS_BUFFER_TOO_SMALL, both
// reporting the size needed), and basic-support queries are answered from the item's values
// description unless the item has a support handler. Handlers get private copies of the
// request and the data, and a request IRP that KsGetFilterFromIrp understands.
#include "framework_internal.h"
#include "hosted_io.h"

#include <algorithm>
#include <cstring>

namespace hosted::ks::internal {

namespace {

NTSTATUS CallWithIrp(PIRP irp, Object* target, ULONG_PTR initial_information,
                     const std::function<NTSTATUS(PIRP)>& call, ULONG_PTR* information) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = initial_information;
  {
    std::lock_guard guard(TheCore().lock);
    TheCore().irps[irp] = target;
  }
  NTSTATUS status = call(irp);
  {
    std::lock_guard guard(TheCore().lock);
    TheCore().irps.erase(irp);
  }
  if (information != nullptr) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

}  // namespace

NTSTATUS WithIrp(Object* target, ULONG_PTR initial_information,
                 const std::function<NTSTATUS(PIRP)>& call, ULONG_PTR* information) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return CallWithIrp(irp, target, initial_information, call, information);
}

void WithSystemIrp(Object* target, const std::function<void(PIRP)>& call) {
  PIRP irp = hosted::io::AllocateSystemIrp(1);
  if (irp == nullptr) hosted::BugCheck("WithSystemIrp", "no memory for a system request");
  CallWithIrp(irp, target, 0,
              [&](PIRP request) {
                call(request);
                return STATUS_SUCCESS;
              },
              nullptr);
}

namespace {

// Request and data copies, 8-byte aligned as the platform's system buffers are.
struct Buffer {
  explicit Buffer(const void* source, ULONG length)
      : words((length + 7) / 8 + 1), bytes(length) {
    if (source != nullptr && length > 0) memcpy(words.data(), source, length);
  }
  void* data() { return words.data(); }
  std::vector<uint64_t> words;
  ULONG bytes;
};

template <typename Item>
const Item* FindItem(const Item* items, ULONG count, ULONG stride, ULONG id,
                     ULONG Item::*id_field) {
  const auto* base = reinterpret_cast<const unsigned char*>(items);
  if (stride < sizeof(Item)) stride = sizeof(Item);
  for (ULONG i = 0; i < count; ++i) {
    const Item* item = reinterpret_cast<const Item*>(base + static_cast<size_t>(i) * stride);
    if (item->*id_field == id) return item;
  }
  return nullptr;
}

// The control codes of the platform's property and method requests (METHOD_NEITHER on the
// streaming device type), which a handler finds in its current stack location.
constexpr ULONG kIoctlKsProperty = 0x002F0003;
constexpr ULONG kIoctlKsMethod = 0x002F000F;

// A property get's data buffer is output only: the platform does not promise that it holds
// the caller's bytes, so here it holds a poison pattern, a different one on every call. A
// handler that returns bytes it did not write returns poison, and two gets of the same value
// come back different.
uint8_t NextPoison() {
  static std::atomic<unsigned> calls{0};
  return (calls.fetch_add(1) & 1) != 0 ? 0xA5 : 0x5A;
}

// Calls a handler with copies; copies back what the handler reports as returned. As on the
// platform, the request IRP's current stack location carries the request (input) and data
// (output) lengths, so a handler can check the sizes it relies on. `output_only`: the data
// buffer starts out poisoned instead of holding the caller's bytes.
NTSTATUS CallHandler(Object* target, PFNKSHANDLER handler, const void* request,
                     ULONG request_length, void* data, ULONG data_length,
                     ULONG_PTR initial_information, ULONG* returned, const char* what,
                     ULONG control_code, bool output_only = false) {
  Buffer request_copy(request, request_length);
  Buffer data_copy(output_only ? nullptr : data, data_length);
  if (output_only && data_length > 0) memset(data_copy.data(), NextPoison(), data_length);
  ULONG_PTR information = 0;
  NTSTATUS status = WithIrp(
      target, initial_information,
      [&](PIRP irp) {
        irp->CurrentLocation--;
        irp->Tail.Overlay.CurrentStackLocation--;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = control_code;
        stack->Parameters.DeviceIoControl.InputBufferLength = request_length;
        stack->Parameters.DeviceIoControl.OutputBufferLength = data_length;
        stack->Parameters.DeviceIoControl.Type3InputBuffer = request_copy.data();
        NTSTATUS result = handler(irp, static_cast<PKSIDENTIFIER>(request_copy.data()),
                                  data_length > 0 ? data_copy.data() : nullptr);
        CheckReturnedPassive(what);
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        return result;
      },
      &information);
  if (information > data_length && NT_SUCCESS(status)) {
    hosted::BugCheck(what, "the handler reported more bytes than the data buffer holds");
  }
  ULONG bytes = static_cast<ULONG>(std::min<ULONG_PTR>(information, data_length));
  if (data != nullptr && bytes > 0 && !NT_ERROR(status)) memcpy(data, data_copy.data(), bytes);
  *returned = static_cast<ULONG>(information);
  return status;
}

// The size and data checks every item shares.
bool SizesRefused(ULONG min_request, ULONG min_data, ULONG request_length, ULONG data_length,
                  ULONG* returned, NTSTATUS* status) {
  if (request_length < min_request) {
    *status = STATUS_INVALID_PARAMETER;
    return true;
  }
  if (data_length < min_data) {
    *returned = min_data;
    *status = data_length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    return true;
  }
  return false;
}

NTSTATUS BasicSupport(const KSPROPERTY_ITEM* item, void* data, ULONG data_length,
                      ULONG* returned) {
  ULONG access = KSPROPERTY_TYPE_BASICSUPPORT;
  if (item->GetPropertyHandler != nullptr) access |= KSPROPERTY_TYPE_GET;
  if (item->SetPropertyHandler != nullptr) access |= KSPROPERTY_TYPE_SET;
  const KSPROPERTY_VALUES* values = item->Values;
  ULONG total = sizeof(KSPROPERTY_DESCRIPTION);
  ULONG lists = values != nullptr ? values->MembersListCount : 0;
  for (ULONG i = 0; i < lists; ++i) {
    const KSPROPERTY_MEMBERSHEADER& header = values->MembersList[i].MembersHeader;
    total += sizeof(KSPROPERTY_MEMBERSHEADER) + header.MembersSize * header.MembersCount;
  }
  if (data_length == 0) {
    *returned = total;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (data_length < sizeof(KSPROPERTY_DESCRIPTION)) {
    if (data_length < sizeof(ULONG)) {
      *returned = total;
      return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(data, &access, sizeof(ULONG));
    *returned = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  KSPROPERTY_DESCRIPTION description{};
  description.AccessFlags = access;
  description.DescriptionSize = total;
  if (values != nullptr) description.PropTypeSet = values->PropTypeSet;
  description.MembersListCount = lists;
  auto* out = static_cast<unsigned char*>(data);
  memcpy(out, &description, sizeof(description));
  if (data_length < total) {
    *returned = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  ULONG offset = sizeof(KSPROPERTY_DESCRIPTION);
  for (ULONG i = 0; i < lists; ++i) {
    const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
    memcpy(out + offset, &list.MembersHeader, sizeof(KSPROPERTY_MEMBERSHEADER));
    offset += sizeof(KSPROPERTY_MEMBERSHEADER);
    ULONG bytes = list.MembersHeader.MembersSize * list.MembersHeader.MembersCount;
    if (bytes > 0) memcpy(out + offset, list.Members, bytes);
    offset += bytes;
  }
  *returned = total;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AutomationProperty(Object* target, const KSAUTOMATION_TABLE* table,
                            const void* request, ULONG request_length, void* data,
                            ULONG data_length, ULONG* returned) {
  *returned = 0;
  if (request == nullptr || request_length < sizeof(KSPROPERTY)) return STATUS_INVALID_PARAMETER;
  KSPROPERTY property;
  memcpy(&property, request, sizeof(property));
  if (table == nullptr) return STATUS_NOT_FOUND;
  const KSPROPERTY_SET* set = nullptr;
  for (ULONG i = 0; i < table->PropertySetsCount; ++i) {
    if (IsEqualGUID(*table->PropertySets[i].Set, property.Set)) set = &table->PropertySets[i];
  }
  if (set == nullptr) return STATUS_NOT_FOUND;
  if (property.Flags & KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  const KSPROPERTY_ITEM* item = FindItem(set->PropertyItem, set->PropertiesCount,
                                         table->PropertyItemSize, property.Id,
                                         &KSPROPERTY_ITEM::PropertyId);
  if (item == nullptr) return STATUS_NOT_FOUND;
  NTSTATUS status = STATUS_SUCCESS;
  if (property.Flags & KSPROPERTY_TYPE_BASICSUPPORT) {
    if (request_length < item->MinProperty) return STATUS_INVALID_PARAMETER;
    if (item->SupportHandler != nullptr) {
      return CallHandler(target, item->SupportHandler, request, request_length, data,
                         data_length, 0, returned, "property support handler",
                         kIoctlKsProperty);
    }
    return BasicSupport(item, data, data_length, returned);
  }
  PFNKSHANDLER handler = nullptr;
  ULONG_PTR initial = 0;
  if (property.Flags & KSPROPERTY_TYPE_GET) {
    handler = item->GetPropertyHandler;
    initial = item->MinData;
  } else if (property.Flags & KSPROPERTY_TYPE_SET) {
    handler = item->SetPropertyHandler;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (handler == nullptr) return STATUS_NOT_FOUND;
  if (SizesRefused(item->MinProperty, item->MinData, request_length, data_length, returned,
                   &status)) {
    return status;
  }
  return CallHandler(target, handler, request, request_length, data, data_length, initial,
                     returned, "property handler", kIoctlKsProperty,
                     (property.Flags & KSPROPERTY_TYPE_GET) != 0);
}

NTSTATUS AutomationMethod(Object* target, const KSAUTOMATION_TABLE* table, const void* request,
                          ULONG request_length, void* data, ULONG data_length,
                          ULONG* returned) {
  *returned = 0;
  if (request == nullptr || request_length < sizeof(KSMETHOD)) return STATUS_INVALID_PARAMETER;
  KSMETHOD method;
  memcpy(&method, request, sizeof(method));
  if (table == nullptr) return STATUS_NOT_FOUND;
  const KSMETHOD_SET* set = nullptr;
  for (ULONG i = 0; i < table->MethodSetsCount; ++i) {
    if (IsEqualGUID(*table->MethodSets[i].Set, method.Set)) set = &table->MethodSets[i];
  }
  if (set == nullptr) return STATUS_NOT_FOUND;
  if (method.Flags & KSMETHOD_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  const KSMETHOD_ITEM* item = FindItem(set->MethodItem, set->MethodsCount,
                                       table->MethodItemSize, method.Id,
                                       &KSMETHOD_ITEM::MethodId);
  if (item == nullptr) return STATUS_NOT_FOUND;
  if (method.Flags & KSMETHOD_TYPE_BASICSUPPORT) {
    if (item->SupportHandler != nullptr) {
      return CallHandler(target, item->SupportHandler, request, request_length, data,
                         data_length, 0, returned, "method support handler",
                         kIoctlKsMethod);
    }
    if (data_length < sizeof(ULONG)) {
      *returned = sizeof(ULONG);
      return data_length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(data, &item->Flags, sizeof(ULONG));
    *returned = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (!(method.Flags & KSMETHOD_TYPE_SEND)) return STATUS_INVALID_PARAMETER;
  if (item->MethodHandler == nullptr) return STATUS_NOT_FOUND;
  NTSTATUS status = STATUS_SUCCESS;
  if (SizesRefused(item->MinMethod, item->MinData, request_length, data_length, returned,
                   &status)) {
    return status;
  }
  return CallHandler(target, item->MethodHandler, request, request_length, data, data_length,
                     0, returned, "method handler", kIoctlKsMethod);
}

}  // namespace hosted::ks::internal
