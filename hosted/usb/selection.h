// The parts of a request that do not depend on who answers it: for a select-configuration
// request, every interface information block the caller built, checked against the request's
// own length and against the configuration descriptor before anything changes, and the blocks
// filled in from the descriptor once the device has taken the configuration; for a control
// transfer, its data stage. The hosted bus and the fuzzers' inline bus answer with them.
#pragma once

#include <ntddk.h>
#include <usb.h>
#include <usbdi.h>

#include <functional>
#include <vector>

namespace hosted::usb {

struct InterfacePlan {
  USBD_INTERFACE_INFORMATION* info;   // the caller's block, inside the request
  const USB_INTERFACE_DESCRIPTOR* desc;  // the descriptor it selects
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;  // its endpoints, in order
};

// For a request with a configuration descriptor: one plan per interface the descriptor
// announces; false when a block does not fit the request, names no interface of the
// descriptor, or has no room for its pipes. No length in the descriptor is trusted.
bool PlanSelection(PURB urb, std::vector<InterfacePlan>* plans);

// Fills the plan's block (class, handle, pipes) from its descriptors; `handle` gives the pipe
// handle of endpoint `e` of the plan.
using PipeHandleFor = std::function<USBD_PIPE_HANDLE(size_t e, const USB_ENDPOINT_DESCRIPTOR&)>;
void FillInterface(const InterfacePlan& plan, const PipeHandleFor& handle);

// The data stage of a descriptor request (`descriptor`) or a vendor request: false when the
// request block is too short for its kind, names no buffer for a data stage, or asks for more
// than a control transfer carries; else its length and buffer.
bool ControlDataStage(PURB urb, bool descriptor, ULONG* length, PVOID* buffer);

}  // namespace hosted::usb
