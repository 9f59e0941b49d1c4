// The part of a select-configuration request that does not depend on who answers it: every
// interface information block the caller built, checked against the request's own length and
// against the configuration descriptor before anything changes, and the blocks filled in from
// the descriptor once the device has taken the configuration. The hosted bus and the fuzzers'
// inline bus answer selections with it.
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

}  // namespace hosted::usb
