// The bus driver library's configuration helpers. They trust the configuration descriptor's
// wTotalLength, as the platform's do (the caller vouches for the buffer), but nothing else in
// it: every descriptor must fit inside wTotalLength, and a zero or overlong bLength ends the
// walk instead of looping or reading past the end.
#include <ntddk.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <cstring>

namespace {

const ULONG kUsbdPoolTag = 0x44425355;  // "USBD"

// The descriptor at `offset` if it fits wholly inside the configuration, else null.
const UCHAR* DescriptorAt(const USB_CONFIGURATION_DESCRIPTOR* cfg, size_t offset) {
  const UCHAR* base = reinterpret_cast<const UCHAR*>(cfg);
  size_t total = cfg->wTotalLength;
  if (offset >= total || total - offset < 2) return nullptr;
  size_t length = base[offset];
  if (length < 2 || length > total - offset) return nullptr;
  return base + offset;
}

}  // namespace

extern "C" {

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  const UCHAR* base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
  const UCHAR* start = static_cast<const UCHAR*>(StartPosition);
  if (ConfigurationDescriptor == nullptr || start < base) return nullptr;
  size_t offset = size_t(start - base);
  while (const UCHAR* d = DescriptorAt(ConfigurationDescriptor, offset)) {
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* id = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
      if ((InterfaceNumber == -1 || id->bInterfaceNumber == InterfaceNumber) &&
          (AlternateSetting == -1 || id->bAlternateSetting == AlternateSetting) &&
          (InterfaceClass == -1 || id->bInterfaceClass == InterfaceClass) &&
          (InterfaceSubClass == -1 || id->bInterfaceSubClass == InterfaceSubClass) &&
          (InterfaceProtocol == -1 || id->bInterfaceProtocol == InterfaceProtocol)) {
        return const_cast<PUSB_INTERFACE_DESCRIPTOR>(id);
      }
    }
    offset += d[0];
  }
  return nullptr;
}

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
  const size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  const size_t info_head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  // Each interface information block holds the pipes its descriptor announces; the block
  // of an interface without endpoints is the bare head. The request must fit Hdr.Length.
  size_t size = head;
  size_t count = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    size += info_head + size_t(e->InterfaceDescriptor->bNumEndpoints) * sizeof(USBD_PIPE_INFORMATION);
    if (size > 0xFFFF) return nullptr;
    ++count;
  }
  if (count == 0) return nullptr;
  if (size < sizeof(_URB_SELECT_CONFIGURATION)) size = sizeof(_URB_SELECT_CONFIGURATION);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
  if (urb == nullptr) return nullptr;
  memset(urb, 0, size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = USHORT(size);
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
  UCHAR* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = USHORT(info_head + pipes * sizeof(USBD_PIPE_INFORMATION));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (ULONG p = 0; p < pipes; ++p) {
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[p].PipeFlags = 0;
    }
    e->Interface = info;
    at += info->Length;
  }
  return urb;
}

}  // extern "C"
