// A capture filter's creation and its context.
#include "streaming/streaming.h"

// <= DISPATCH_LEVEL, from the filter's object bag as the filter closes.
static VOID NTAPI FreeFilterContext(PVOID item) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(item != nullptr);
  ExFreePoolWithTag(item, CONTEXT_POOL_TAG);
}

// PASSIVE_LEVEL, the filter's Create dispatch, under the filter's control mutex. Finds the
// channel by the descriptor's reference GUID and hangs a FilterContext for it on the filter.
// Returns success, STATUS_INSUFFICIENT_RESOURCES (unknown GUID, no memory) or the bag's
// failure.
NTSTATUS NTAPI CreateCaptureFilter(PKSFILTER filter, PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  FilterContext *context;
  ULONG channel;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  (void)irp;

  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    if (filter->Descriptor->ReferenceGuid != nullptr &&
        IsEqualGUID(*filter->Descriptor->ReferenceGuid, FilterReferenceGuids[channel])) {
      break;
    }
  }
  if (channel == CHANNEL_COUNT) {
    DbgPrint("invalid GUID reference\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }

  context = (FilterContext *)ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterContext),
                                                   CONTEXT_POOL_TAG);
  if (context == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  context->channel = channel;
  context->saved_color = 0;
  context->filter = filter;

  status = KsAddItemToObjectBag(filter->Bag, context, FreeFilterContext);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, CONTEXT_POOL_TAG);
    goto done;
  }
  filter->Context = context;
done:
  return status;
}
