/*
 * Validates and fills the interface blocks of a select-configuration request, and reads the data
 * stage of control requests. PlanSelection walks the caller's variable-length blocks and matches
 * each against the configuration descriptor, changing nothing. FillInterface then writes class,
 * handle and pipes into a block only after a plan succeeded.
 */
#include "selection.h"

#include <cstddef>

namespace hosted::usb {
namespace {

// Walks a configuration descriptor within wTotalLength without trusting any length in it.
// Calls `visit` for each whole descriptor; stops at the first that does not fit.
template <typename Visit>
void WalkDescriptors(const USB_CONFIGURATION_DESCRIPTOR* cfg, Visit visit) {
  const UCHAR* base = reinterpret_cast<const UCHAR*>(cfg);
  size_t total = cfg->wTotalLength;
  size_t offset = 0;
  // Two bytes, bLength and bDescriptorType, must remain before a descriptor is read; with
  // wTotalLength 9 the walk stops at offset 8.
  while (offset + 2 <= total) {
    size_t length = base[offset];
    // A length below 2 would never advance the offset, and one past the end would let `visit` read
    // outside wTotalLength.
    if (length < 2 || length > total - offset) return;
    if (!visit(base + offset, length)) return;
    offset += length;
  }
}

}  // namespace

bool PlanSelection(PURB urb, std::vector<InterfacePlan>* plans) {
  auto& sel = urb->UrbSelectConfiguration;
  const size_t info_head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  const USB_CONFIGURATION_DESCRIPTOR* cfg = sel.ConfigurationDescriptor;
  UCHAR* end = reinterpret_cast<UCHAR*>(urb) + urb->UrbHeader.Length;
  UCHAR* at = reinterpret_cast<UCHAR*>(&sel.Interface);
  plans->clear();
  if (cfg->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      cfg->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cfg->bNumInterfaces < 1) {
    return false;
  }
  // Blocks lie back to back after the request header, each as long as its own Length says, so `at`
  // advances by that Length.
  for (int i = 0; i < cfg->bNumInterfaces; ++i) {
    if (size_t(end - at) < info_head) return false;
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(at);
    // Length must cover the fixed head and fit in what remains of the request.
    if (info->Length < info_head || info->Length > size_t(end - at)) return false;
    InterfacePlan plan{info, nullptr, {}};
    bool inside = false;
    WalkDescriptors(cfg, [&](const UCHAR* d, size_t length) {
      if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
        // A second interface descriptor after the match ends the walk, so only the matched
        // interface's own endpoints are gathered.
        if (inside) return false;
        if (length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
          auto* id = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
          if (id->bInterfaceNumber == info->InterfaceNumber &&
              id->bAlternateSetting == info->AlternateSetting) {
            plan.desc = id;
            inside = true;
          }
        }
      } else if (inside && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                 length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        plan.endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d));
      }
      return true;
    });
    // For example, two endpoints need info_head plus two pipe-information entries in the block.
    if (plan.desc == nullptr || plan.endpoints.size() != plan.desc->bNumEndpoints ||
        info->Length < info_head + plan.endpoints.size() * sizeof(USBD_PIPE_INFORMATION)) {
      return false;
    }
    plans->push_back(std::move(plan));
    at += info->Length;
  }
  return true;
}

void FillInterface(const InterfacePlan& plan, const PipeHandleFor& handle) {
  USBD_INTERFACE_INFORMATION* info = plan.info;
  info->Class = plan.desc->bInterfaceClass;
  info->SubClass = plan.desc->bInterfaceSubClass;
  info->Protocol = plan.desc->bInterfaceProtocol;
  info->InterfaceHandle = info;
  info->NumberOfPipes = ULONG(plan.endpoints.size());
  for (size_t e = 0; e < plan.endpoints.size(); ++e) {
    const USB_ENDPOINT_DESCRIPTOR& ed = *plan.endpoints[e];
    USBD_PIPE_INFORMATION& pi = info->Pipes[e];
    // Only bits 0 to 10 of wMaxPacketSize are the packet size; higher bits are dropped.
    pi.MaximumPacketSize = USHORT(ed.wMaxPacketSize & 0x7FF);
    pi.EndpointAddress = ed.bEndpointAddress;
    pi.Interval = ed.bInterval;
    pi.PipeType = USBD_PIPE_TYPE(ed.bmAttributes & 3);
    pi.PipeHandle = handle(e, ed);
  }
}

bool ControlDataStage(PURB urb, bool descriptor, ULONG* length, PVOID* buffer) {
  *length = descriptor ? urb->UrbControlDescriptorRequest.TransferBufferLength
                       : urb->UrbControlVendorClassRequest.TransferBufferLength;
  *buffer = descriptor ? urb->UrbControlDescriptorRequest.TransferBuffer
                       : urb->UrbControlVendorClassRequest.TransferBuffer;
  USHORT need = descriptor ? sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)
                           : sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  // Length and buffer are stored even on failure; 0xFFFF is the largest a setup packet's wLength
  // can carry.
  return urb->UrbHeader.Length >= need && (*length == 0 || *buffer != nullptr) &&
         *length <= 0xFFFF;
}

}  // namespace hosted::usb
