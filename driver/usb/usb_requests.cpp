// The USB request layer: every request block the driver sends to the bus driver goes through
// CallUSBD. Configuration at start, pipe and port maintenance, vendor control transfers, bulk
// writes, and the start and stop of the four bulk-in reads that carry the board's stream.
#include "usb/usb_layer.h"
#include "acquisition/acquisition.h"

// Maximum transfer size asked for every pipe of the interface.
#define PIPE_MAXIMUM_TRANSFER_SIZE 4096
// Below this maximum packet size on pipe 0 the board is attached at USB 1.x speed.
#define HIGH_SPEED_PACKET_SIZE 512
// Bus driver interface versions below this one want the short pipe request block.
#define USBDI_VERSION_OSR21 0x101
// The pipe request block of the old bus driver ends before the Reserved field.
#define URB_PIPE_REQUEST_LENGTH_OSR21 36
// Interface numbers are one byte: no search goes beyond them.
#define INTERFACE_NUMBER_LIMIT 256
// The board needs a bulk-out and a bulk-in pipe.
#define REQUIRED_PIPES 2

#define TIMEOUT_DESCRIPTOR_MS 2000
#define TIMEOUT_PIPE_MS 500
#define TIMEOUT_TRANSFER_MS 1000
// 100 ns units of a relative wait: one second for each outstanding read at stop.
#define STOP_WAIT_100NS (-10000000LL)
// An abort that could not be sent for lack of memory is tried this often, this far apart.
#define STOP_ABORT_TRIES 10
#define STOP_ABORT_RETRY_100NS (-100000LL)
// How often a stop looks again for a read still being put back on the pipe: 1 ms.
#define STOP_RESUBMIT_POLL_100NS (-10000LL)

// DISPATCH_LEVEL or below, from IoCompleteRequest: the completion of a synchronous request.
// Wakes the waiter in CallUSBD and leaves the IRP to it, which frees it.
static NTSTATUS NTAPI SyncRequestComplete(PDEVICE_OBJECT device_object, PIRP irp,
                                          PVOID context) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  (void)device_object;
  (void)irp;
  KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The body of CallUSBD and SubmitUrb; `owned` (when given) tells whether the IRP reached the
// bus, after which its completion routine owns the outcome whatever the call returned.
static NTSTATUS SendUrb(DeviceExtension *device, PURB urb, PIO_COMPLETION_ROUTINE completion,
                        PVOID context, ULONG timeout_ms, BOOLEAN *owned);

// PASSIVE_LEVEL with a time-out, up to DISPATCH_LEVEL without one (the read resubmission).
// Sends `urb` down to the lower device. With a time-out (no completion routine) waits for
// the answer at most that long, cancelling the IRP on expiry; without one installs
// `completion` with `context` after taking the remove lock for the IRP, and returns what the
// bus driver answered (STATUS_PENDING normally); the completion then owns the IRP and the
// lock reference. Takes no lock. Returns the platform status of the request.
NTSTATUS CallUSBD(DeviceExtension *device, PURB urb, PIO_COMPLETION_ROUTINE completion,
                  PVOID context, ULONG timeout_ms) {
  return SendUrb(device, urb, completion, context, timeout_ms, nullptr);
}

// DISPATCH_LEVEL or below. Sends `urb` asynchronously with `completion` and `context`, as
// CallUSBD with no time-out. `owned` is set to TRUE once the IRP went to the bus: from then on
// the completion routine has run or will run for it, also when the bus failed it at once
// inside the call, and the caller must leave the request's outcome to it. FALSE: the request
// never left the driver (device gone, no IRP, remove lock refused) and the status is the
// caller's to handle. Returns the status CallUSBD returns.
NTSTATUS SubmitUrb(DeviceExtension *device, PURB urb, PIO_COMPLETION_ROUTINE completion,
                   PVOID context, BOOLEAN *owned) {
  ASSERT(completion != nullptr && owned != nullptr);
  return SendUrb(device, urb, completion, context, 0, owned);
}

static NTSTATUS SendUrb(DeviceExtension *device, PURB urb, PIO_COMPLETION_ROUTINE completion,
                        PVOID context, ULONG timeout_ms, BOOLEAN *owned) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(timeout_ms == 0 || KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT((completion == nullptr) == (timeout_ms != 0));
  NTSTATUS status = STATUS_SUCCESS;
  PIRP irp = nullptr;
  PIO_STACK_LOCATION next;
  KEVENT event;
  LARGE_INTEGER timeout;

  if (owned != nullptr) *owned = FALSE;
  if (!ReadShared(&device->connected)) {
    status = STATUS_DEVICE_NOT_CONNECTED;
    goto done;
  }
  if (device->lower_device == nullptr) {
    status = STATUS_SUCCESS;
    goto done;
  }
  irp = IoAllocateIrp(device->lower_device->StackSize, FALSE);
  if (irp == nullptr) {
    status = STATUS_UNSUCCESSFUL;
    goto done;
  }
  next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;

  if (completion != nullptr) {
    status = IoAcquireRemoveLock(&device->remove_lock, irp);
    if (!NT_SUCCESS(status)) {
      // The device is going away: the request never leaves the driver.
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      IoFreeIrp(irp);
      goto done;
    }
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
  } else {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncRequestComplete, &event, TRUE, TRUE, TRUE);
  }

  if (owned != nullptr) *owned = TRUE;
  status = IoCallDriver(device->lower_device, irp);

  if (timeout_ms != 0) {
    if (status == STATUS_PENDING) {
      timeout.QuadPart = -(LONGLONG)timeout_ms * 10000;
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) ==
          STATUS_TIMEOUT) {
        DbgPrint("sx4817: ");
        DbgPrint("USBD timed out\n");
        DbgPrint("sx4817: ");
        DbgPrint("CallUSBD Time Out");
        // The IRP is ours again only once its completion has run.
        IoCancelIrp(irp);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = STATUS_IO_TIMEOUT;
      } else {
        status = irp->IoStatus.Status;
      }
    }
    IoFreeIrp(irp);
    if (NT_ERROR(status)) {
      DbgPrint("call USBD failed\n");
    }
  }

done:
  if (status == STATUS_DEVICE_NOT_CONNECTED) {
    WriteShared(&device->connected, 0);
  }
  return status;
}

// PASSIVE_LEVEL, once from device start. Reads the device descriptor, then configures the
// device. Takes no lock. Returns 0, or -1 when a buffer is missing or a request failed.
LONG InitUsbDevice(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  LONG result = -1;
  NTSTATUS status;
  PURB urb;
  PUSB_DEVICE_DESCRIPTOR descriptor = nullptr;

  urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                    BOARD_POOL_TAG);
  if (urb == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("failed mem urb bus \n");
    DbgPrint("sx4817: ");
    DbgPrint("Failed to allocate memory for urb");
    goto done;
  }
  RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  descriptor = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), BOARD_POOL_TAG);
  if (descriptor == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("init bus failed alloc\n");
    DbgPrint("sx4817: ");
    DbgPrint("Failed to allocate memory for deviceDescriptor");
    goto done;
  }
  UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, nullptr,
                               sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
  // Only the fact that the device answers matters; its content is not examined.
  status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_DESCRIPTOR_MS);
  if (NT_SUCCESS(status)) {
    status = ConfigureDevice(device);
  }
  result = NT_ERROR(status) ? -1 : 0;

done:
  if (descriptor != nullptr) ExFreePoolWithTag(descriptor, BOARD_POOL_TAG);
  if (urb != nullptr) ExFreePoolWithTag(urb, BOARD_POOL_TAG);
  return result;
}

// PASSIVE_LEVEL. Reads the configuration descriptor, first its 9-byte head for the total
// length, then the whole of it, and selects it. The device's lengths are checked: the whole
// descriptor must have arrived and must not claim more than arrived. Takes no lock. Returns
// the platform status (0 without a lower device).
NTSTATUS ConfigureDevice(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status = STATUS_SUCCESS;
  PURB urb = nullptr;
  PUSB_CONFIGURATION_DESCRIPTOR head = nullptr;
  PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
  ULONG total;
  ULONG received;

  if (device->lower_device == nullptr) goto done;
  urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                    BOARD_POOL_TAG);
  if (urb == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to allocate memory for urb\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  head = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR), BOARD_POOL_TAG);
  if (head == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to allocate mem for config Descriptor\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(head, sizeof(USB_CONFIGURATION_DESCRIPTOR));
  UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, head, nullptr,
                               sizeof(USB_CONFIGURATION_DESCRIPTOR), nullptr);
  status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_DESCRIPTOR_MS);
  if (!NT_SUCCESS(status)) {
    DbgPrint("sx4817: ");
    DbgPrint("UsbBuildGetDescriptorRequest failed\n");
    goto done;
  }
  // The bus reports how much arrived; a short head has no total length to trust.
  received = urb->UrbControlDescriptorRequest.TransferBufferLength;
  total = head->wTotalLength;
  ExFreePoolWithTag(head, BOARD_POOL_TAG);
  head = nullptr;
  if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    DbgPrint("sx4817: ");
    DbgPrint("Configuration descriptor too short: %u bytes, total length %u\n", received, total);
    status = STATUS_DEVICE_DATA_ERROR;
    goto done;
  }

  config = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, total,
                                                                BOARD_POOL_TAG);
  if (config == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to alloc mem for config Descriptor\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(config, total);
  UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr, total,
                               nullptr);
  status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_DESCRIPTOR_MS);
  if (!NT_SUCCESS(status)) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to read configuration descriptor");
    goto done;
  }
  // Everything downstream walks the descriptor up to its own wTotalLength: it must lie within
  // the bytes that really arrived, even if the device changed its story between the reads.
  received = urb->UrbControlDescriptorRequest.TransferBufferLength;
  if (received > total || config->wTotalLength > received ||
      config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    DbgPrint("sx4817: ");
    DbgPrint("Configuration descriptor length %u beyond the %u bytes read\n",
             (ULONG)config->wTotalLength, received);
    status = STATUS_DEVICE_DATA_ERROR;
    goto done;
  }
  status = SelectInterface(device, config);

done:
  if (config != nullptr) ExFreePoolWithTag(config, BOARD_POOL_TAG);
  if (head != nullptr) ExFreePoolWithTag(head, BOARD_POOL_TAG);
  if (urb != nullptr) ExFreePoolWithTag(urb, BOARD_POOL_TAG);
  return status;
}

// PASSIVE_LEVEL, from SelectInterface. Walks the whole configuration descriptor, which lies
// within wTotalLength bytes (the caller's buffer), and checks that every descriptor fits and
// that each interface holds the endpoints it announces. Prints why a descriptor is refused.
// Returns TRUE when it is sound.
static BOOLEAN ConfigurationIsSound(PUSB_CONFIGURATION_DESCRIPTOR config) {
  const UCHAR *base = (const UCHAR *)config;
  ULONG total = config->wTotalLength;
  ULONG offset;
  ULONG length;
  ULONG interfaces = 0;
  ULONG announced = 0;   // endpoints announced by the interface being walked
  ULONG present = 0;     // endpoint descriptors found after it so far
  BOOLEAN sound = TRUE;

  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    DbgPrint("sx4817: ");
    DbgPrint("Invalid configuration descriptor header\n");
    sound = FALSE;
    goto done;
  }
  for (offset = 0; offset < total; offset += length) {
    if (total - offset < 2) {
      DbgPrint("sx4817: ");
      DbgPrint("Configuration descriptor ends inside a descriptor at %u\n", offset);
      sound = FALSE;
      goto done;
    }
    length = base[offset];
    if (length < 2 || length > total - offset) {
      DbgPrint("sx4817: ");
      DbgPrint("Invalid descriptor length %u at %u of %u\n", length, offset, total);
      sound = FALSE;
      goto done;
    }
    if (base[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
        DbgPrint("sx4817: ");
        DbgPrint("Invalid descriptor length %u at %u of %u\n", length, offset, total);
        sound = FALSE;
        goto done;
      }
      if (interfaces > 0 && present < announced) break;
      interfaces++;
      announced = ((PUSB_INTERFACE_DESCRIPTOR)(base + offset))->bNumEndpoints;
      present = 0;
    } else if (base[offset + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        DbgPrint("sx4817: ");
        DbgPrint("Invalid descriptor length %u at %u of %u\n", length, offset, total);
        sound = FALSE;
        goto done;
      }
      present++;
    }
  }
  if (interfaces == 0) {
    DbgPrint("sx4817: ");
    DbgPrint("Configuration holds no interface\n");
    sound = FALSE;
  } else if (present < announced) {
    DbgPrint("sx4817: ");
    DbgPrint("Interface announces %u endpoints, holds %u\n", announced, present);
    sound = FALSE;
  }

done:
  return sound;
}

// PASSIVE_LEVEL. Selects the configuration `config` (the whole descriptor, wTotalLength bytes
// of it readable) with all its interfaces, each pipe of the first with a 4096-byte maximum
// transfer, and keeps a copy of the first interface's information in `interface_info`. Sets
// `full_speed` when pipe 0 is below high-speed packet size. A descriptor that does not hold
// what it announces is refused before anything is sent. Takes no lock. Returns the platform
// status of the select request, or the status of the refusal.
NTSTATUS SelectInterface(DeviceExtension *device, PUSB_CONFIGURATION_DESCRIPTOR config) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status = STATUS_SUCCESS;
  PUSBD_INTERFACE_LIST_ENTRY list = nullptr;
  PURB urb = nullptr;
  PUSBD_INTERFACE_INFORMATION info;
  PUSB_INTERFACE_DESCRIPTOR found;
  ULONG wanted;
  ULONG count = 0;
  ULONG number;
  ULONG pipe;
  SIZE_T list_bytes;

  if (!ConfigurationIsSound(config)) {
    status = STATUS_DEVICE_DATA_ERROR;
    goto done;
  }
  wanted = config->bNumInterfaces;
  list_bytes = ((SIZE_T)wanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  list = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, list_bytes,
                                                           BOARD_POOL_TAG);
  if (list == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to allocate mem for interfaceList\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(list, list_bytes);
  // Interface numbers are one byte, so the search ends there even when the descriptor
  // announces more interfaces than it holds.
  for (number = 0; number < INTERFACE_NUMBER_LIMIT && count < wanted; number++) {
    found = USBD_ParseConfigurationDescriptorEx(config, config, (LONG)number, -1, -1, -1, -1);
    if (found != nullptr) {
      list[count].InterfaceDescriptor = found;
      count++;
    }
  }
  if (count < wanted || count == 0) {
    DbgPrint("sx4817: ");
    DbgPrint("Configuration announces %u interfaces, holds %u\n", wanted, count);
    status = STATUS_DEVICE_DATA_ERROR;
    goto done;
  }
  if (list[0].InterfaceDescriptor->bNumEndpoints < REQUIRED_PIPES) {
    DbgPrint("sx4817: ");
    DbgPrint("Interface has %u pipes, needs %u\n",
             (ULONG)list[0].InterfaceDescriptor->bNumEndpoints, (ULONG)REQUIRED_PIPES);
    status = STATUS_DEVICE_DATA_ERROR;
    goto done;
  }

  urb = USBD_CreateConfigurationRequestEx(config, list);
  if (urb == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("USBD_CreateConfigurationRequestEx failed\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  info = &urb->UrbSelectConfiguration.Interface;
  for (pipe = 0; pipe < info->NumberOfPipes; pipe++) {
    info->Pipes[pipe].MaximumTransferSize = PIPE_MAXIMUM_TRANSFER_SIZE;
  }
  status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_DESCRIPTOR_MS);
  if (!NT_SUCCESS(status)) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to select an interface\n");
  }
  if (info->Pipes[0].MaximumPacketSize < HIGH_SPEED_PACKET_SIZE) {
    device->full_speed = 1;
  }
  // A later configuration may bring a larger interface: never copy past the kept block.
  if (device->interface_info != nullptr && device->interface_info->Length < info->Length) {
    ExFreePoolWithTag(device->interface_info, BOARD_POOL_TAG);
    device->interface_info = nullptr;
  }
  if (device->interface_info == nullptr) {
    device->interface_info = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(
        NonPagedPool, info->Length, BOARD_POOL_TAG);
    if (device->interface_info == nullptr) {
      DbgPrint("sx4817: ");
      DbgPrint("Failed to allocate mem for interface info\n");
      status = STATUS_INSUFFICIENT_RESOURCES;
      goto done;
    }
  }
  RtlCopyMemory(device->interface_info, info, info->Length);

done:
  if (urb != nullptr) ExFreePool(urb);
  if (list != nullptr) ExFreePoolWithTag(list, BOARD_POOL_TAG);
  return status;
}

// PASSIVE_LEVEL. Sends an abort-pipe or reset-pipe request (`function`) for pipe `pipe` of
// the selected interface and waits for it up to 500 ms. Takes no lock. Returns the platform
// status.
static NTSTATUS PipeRequest(DeviceExtension *device, ULONG pipe, USHORT function) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status;
  PURB urb = nullptr;
  USBD_VERSION_INFORMATION version;

  if (device->interface_info == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("no interface info - Exiting");
    status = STATUS_UNSUCCESSFUL;
    goto done;
  }
  if (pipe >= device->interface_info->NumberOfPipes) {
    DbgPrint("sx4817: ");
    DbgPrint("invalid pipe - Exiting");
    status = STATUS_INVALID_PARAMETER;
    goto done;
  }
  if (device->interface_info->Pipes[pipe].PipeHandle == nullptr) {
    status = STATUS_INVALID_PARAMETER;
    goto done;
  }
  urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST),
                                    BOARD_POOL_TAG);
  if (urb == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = device->interface_info->Pipes[pipe].PipeHandle;
  USBD_GetUSBDIVersion(&version);
  if (version.USBDI_Version < USBDI_VERSION_OSR21) {
    DbgPrint("sx4817: ");
    DbgPrint("Detected OSR2.1");
    urb->UrbHeader.Length = URB_PIPE_REQUEST_LENGTH_OSR21;
  }
  status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_PIPE_MS);

done:
  if (urb != nullptr) ExFreePoolWithTag(urb, BOARD_POOL_TAG);
  return status;
}

// PASSIVE_LEVEL. Cancels every transfer outstanding on `pipe`. Takes no lock. Returns the
// platform status; STATUS_DEVICE_NOT_CONNECTED at once when the device is gone.
NTSTATUS AbortPipe(DeviceExtension *device, ULONG pipe) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status;
  if (!ReadShared(&device->connected)) {
    DbgPrint("sx4817: ");
    DbgPrint("not connected");
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else {
    status = PipeRequest(device, pipe, URB_FUNCTION_ABORT_PIPE);
  }
  return status;
}

// PASSIVE_LEVEL. Resets `pipe` and clears a stall of its endpoint. Takes no lock. Returns the
// platform status; STATUS_DEVICE_NOT_CONNECTED at once, silently, when the device is gone.
NTSTATUS ResetPipe(DeviceExtension *device, ULONG pipe) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status;
  if (device == nullptr || !ReadShared(&device->connected)) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else {
    status = PipeRequest(device, pipe, URB_FUNCTION_RESET_PIPE);
  }
  return status;
}

// PASSIVE_LEVEL. Sends the internal port request `ioctl` with `argument` to the lower device
// and waits for it without limit. Takes no lock. Returns its platform status.
static NTSTATUS PortRequest(DeviceExtension *device, ULONG ioctl, PVOID argument) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status;
  PIRP irp;
  PIO_STACK_LOCATION next;
  KEVENT event;

  irp = IoAllocateIrp(device->lower_device->StackSize, FALSE);
  if (irp == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioctl;
    next->Parameters.Others.Argument1 = argument;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncRequestComplete, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(device->lower_device, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = irp->IoStatus.Status;
    }
    IoFreeIrp(irp);
  }
  return status;
}

// PASSIVE_LEVEL. Resets the hub port the device hangs on, which enables it again. Takes no
// lock. The result is not used.
VOID ResetPort(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (device->lower_device != nullptr) {
    // Whatever the reset brings, the pipe reset that follows tells.
    (void)PortRequest(device, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
  }
}

// PASSIVE_LEVEL. Asks the hub for the port's state. Takes no lock. Returns the USBD_PORT_
// bits, 0 without a device or when the request failed.
ULONG GetPortStatus(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ULONG port_status = 0;
  if (device != nullptr && device->lower_device != nullptr) {
    if (!NT_SUCCESS(PortRequest(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status))) {
      port_status = 0;
    }
  }
  return port_status;
}

// PASSIVE_LEVEL, after a failed transfer on `pipe`. A port that is connected but dropped off
// is brought back (abort the pipe, reset the port); the pipe is reset in every case. Takes no
// lock. Results are not examined: the next transfer tells.
VOID RecoverPipe(DeviceExtension *device, ULONG pipe) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ULONG port_status = GetPortStatus(device);
  if ((port_status & USBD_PORT_CONNECTED) && !(port_status & USBD_PORT_ENABLED)) {
    (void)AbortPipe(device, pipe);
    ResetPort(device);
  }
  (void)ResetPipe(device, pipe);
}

// PASSIVE_LEVEL. One vendor request to the device on the default pipe: `direction` 0 reads
// `length` bytes into `buffer`, any other value writes them. Waits up to 1000 ms. Takes no
// lock. Returns 0 on success, 3 without a request block, 4 when the transfer failed.
LONG VendorRequestTransfer(UCHAR request, USHORT index, USHORT value, PVOID buffer,
                           ULONG length, ULONG direction, DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  LONG result;
  NTSTATUS status;
  PURB urb = (PURB)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), BOARD_POOL_TAG);
  if (urb == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("VendorRequestTransfer : Unable to alloc URB");
    result = 3;
  } else {
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE,
                          (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          direction == 0 ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT,
                          0, request, value, index, buffer, nullptr, length, nullptr);
    status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_TRANSFER_MS);
    ExFreePoolWithTag(urb, BOARD_POOL_TAG);
    result = status == STATUS_SUCCESS ? 0 : 4;
  }
  return result;
}

// PASSIVE_LEVEL, with the command_mutex held by the caller. Writes `length` bytes of `buffer`
// to the bulk-out pipe 0 and waits up to 1000 ms. A write that failed other than by time-out
// recovers the pipe before returning. Returns 0 on success; STATUS_INVALID_PARAMETER when the
// device is gone, 3 without interface information, 2 without a pipe handle,
// STATUS_UNSUCCESSFUL without a request block, else the failed request's status.
NTSTATUS DownloadBuffer(DeviceExtension *device, PVOID buffer, ULONG length) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS status;
  PURB urb;

  if (!ReadShared(&device->connected)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (device->interface_info == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("R4817 fatal error\n");
    status = 3;
  } else if (device->interface_info->NumberOfPipes <= PIPE_BULK_OUT ||
             device->interface_info->Pipes[PIPE_BULK_OUT].PipeHandle == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("R4817  fatal\n");
    DbgPrint("sx4817: ");
    DbgPrint("Download Buffer : invalid pipe handle");
    status = 2;
  } else {
    urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                      BOARD_POOL_TAG);
    if (urb == nullptr) {
      DbgPrint("sx4817: ");
      DbgPrint("Download Buffer : Unable to alloc URB");
      status = STATUS_UNSUCCESSFUL;
    } else {
      RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
      UsbBuildInterruptOrBulkTransferRequest(
          urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
          device->interface_info->Pipes[PIPE_BULK_OUT].PipeHandle, buffer, nullptr, length,
          USBD_TRANSFER_DIRECTION_OUT, nullptr);
      status = CallUSBD(device, urb, nullptr, nullptr, TIMEOUT_TRANSFER_MS);
      ExFreePoolWithTag(urb, BOARD_POOL_TAG);
      // A write the device never took has been cancelled; the pipe itself is fine.
      if (status != STATUS_SUCCESS && status != STATUS_IO_TIMEOUT) {
        RecoverPipe(device, PIPE_BULK_OUT);
      }
    }
  }
  return status;
}

// PASSIVE_LEVEL. Whether the record's previous read is still with the bus: a stop that could
// not end it kept its request block, and its completion has not come yet.
static BOOLEAN ReadOutlivedStop(PipeTransfer *transfer) {
  return transfer->urb != nullptr && transfer->done != nullptr &&
         !KeReadStateEvent(transfer->done);
}

// PASSIVE_LEVEL. Starts the read loop: one 16 KiB read outstanding on pipe 1 for each of the
// four bulk-in records, each completed by ReadPipeComplete, which keeps it going. A record
// whose read could not be started is left inactive, so that the stop does not wait for it.
// A record whose previous read outlived its stop is not started again: that read owns the
// record's request block and would take up the loop again through it at its completion. It
// stays inactive, so that read ends the record when it comes back. Takes no lock. Returns 0
// with all four reads outstanding, 1 when a record was not started or a submission failed
// (the rest are not started when the read never reached the bus), STATUS_NO_MEMORY without
// a request block.
NTSTATUS ReadStream(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  NTSTATUS result = 0;
  NTSTATUS status;
  BOOLEAN owned;
  Board *board = device->board;
  PipeTransfer *transfer;
  ULONG i;

  if (board == nullptr) {
    result = 1;
    goto done;
  }
  // Whatever the stopped reads left of a frame is not continued by the new ones.
  BreakStream(board);
  for (i = 0; i < CHANNEL_COUNT; i++) {
    transfer = &board->in_transfers[i];
    if (ReadOutlivedStop(transfer)) {
      DbgPrint("r4817: read %u still outstanding, not started again\n", i);
      result = 1;
      continue;
    }
    if (transfer->urb != nullptr) {
      // Kept by a stop for a read that has come back since.
      ExFreePoolWithTag(transfer->urb, BOARD_POOL_TAG);
      transfer->urb = nullptr;
    }
    transfer->errors = 0;
    // A block may end short (the board's FIFO empties part-way): without the short-transfer
    // flag some host controllers fail such a read and halt the pipe.
    transfer->transfer_flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    WriteShared(&transfer->active, 1);
    transfer->urb_length = URB_BULK_LENGTH;
    transfer->urb = ExAllocatePoolWithTag(NonPagedPool, transfer->urb_length, BOARD_POOL_TAG);
    if (transfer->urb == nullptr) {
      DbgPrint("sx4817: ");
      DbgPrint("ReadStream : Unable to alloc URB");
      WriteShared(&transfer->active, 0);
      result = STATUS_NO_MEMORY;
      goto done;
    }
    RtlZeroMemory(transfer->urb, transfer->urb_length);
    if (transfer->done != nullptr) KeResetEvent(transfer->done);
    WriteShared(&transfer->ended_by_abort, 0);
    // Put on the pipe the way a completion puts a read back: a recovery that holds the pipe
    // (another record's read failed as this one starts) takes it over, and a stop waits for it.
    status = STATUS_SUCCESS;
    (void)ReadAgainIfActive(transfer, &status, &owned);
    if (NT_ERROR(status)) {
      result = 1;
      // A read the bus failed inside the call belongs to its completion, which has already
      // recovered it or ended its loop: the other records still start. One that never left
      // the driver leaves this record idle and the rest unstarted.
      if (!owned) {
        WriteShared(&transfer->active, 0);
        goto done;
      }
    }
  }

done:
  return result;
}

// Any IRQL. Whether a read this stop found outstanding has not ended yet.
static BOOLEAN ReadsOutstanding(Board *board, const ULONG outstanding[CHANNEL_COUNT]) {
  BOOLEAN any = FALSE;
  for (ULONG i = 0; i < CHANNEL_COUNT; i++) {
    PKEVENT done = board->in_transfers[i].done;
    if (outstanding[i] && done != nullptr && !KeReadStateEvent(done)) any = TRUE;
  }
  return any;
}

// PASSIVE_LEVEL. Ends the read loop: marks the four records inactive, aborts (retrying a
// failed abort up to ten times, 10 ms apart) and resets pipe 1, waits up to one
// second for each outstanding read to end; when reads outlive that, resets the port, aborts
// and resets the pipe once more and waits for them once more. Frees the request
// blocks of the reads that ended and keeps those of the reads still with the bus. Takes no
// lock. Returns nothing.
VOID StopReadPipe(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  Board *board = device->board;
  PipeTransfer *transfer;
  LARGE_INTEGER timeout;
  LARGE_INTEGER retry;
  NTSTATUS status;
  ULONG outstanding[CHANNEL_COUNT] = {0, 0, 0, 0};
  ULONG i;

  DbgPrint("r4817: stopping read pipe\n");
  if (board == nullptr) goto done;
  for (i = 0; i < CHANNEL_COUNT; i++) {
    transfer = &board->in_transfers[i];
    if (ReadShared(&transfer->active)) {
      // Cleared before the abort, so that the aborted reads end the loop.
      WriteShared(&transfer->active, 0);
      transfer->stopping = 1;
      outstanding[i] = 1;
    }
  }
  // A completion or recovery that saw its record still active puts its read on the pipe
  // before the abort below, so that the abort ends that read too.
  for (i = 0; i < CHANNEL_COUNT; i++) {
    transfer = &board->in_transfers[i];
    while (InterlockedCompareExchange(&transfer->resubmitting, 0, 0) != 0) {
      retry.QuadPart = STOP_RESUBMIT_POLL_100NS;
      KeDelayExecutionThread(KernelMode, FALSE, &retry);
    }
  }
  // Only the abort ends the reads the board has nothing for. One that failed (no request
  // block: STATUS_INSUFFICIENT_RESOURCES; no IRP, or refused by the bus: STATUS_UNSUCCESSFUL)
  // is tried again: those reads would otherwise stay with the bus, holding their request
  // blocks for good. A gone device or a time-out is left to the waits below.
  for (i = 0; i < STOP_ABORT_TRIES; i++) {
    status = AbortPipe(device, PIPE_BULK_IN);
    if (status != STATUS_INSUFFICIENT_RESOURCES && status != STATUS_UNSUCCESSFUL) break;
    retry.QuadPart = STOP_ABORT_RETRY_100NS;
    KeDelayExecutionThread(KernelMode, FALSE, &retry);
  }
  (void)ResetPipe(device, PIPE_BULK_IN);
  for (i = 0; i < CHANNEL_COUNT; i++) {
    transfer = &board->in_transfers[i];
    if (transfer->stopping == 1 && transfer->done != nullptr &&
        (ReadShared(&device->connected) || outstanding[i])) {
      // On a gone device the bus ends every read at once: the wait for a read this stop
      // found outstanding costs nothing then, but its request block must not be freed under
      // a read the bus still holds.
      timeout.QuadPart = STOP_WAIT_100NS;
      KeWaitForSingleObject(transfer->done, Executive, KernelMode, FALSE, &timeout);
    }
    if (transfer->stopping == 1 && ReadShared(&device->connected)) {
      transfer->stopping = 0;
    }
  }
  if (ReadsOutstanding(board, outstanding) && ReadShared(&device->connected)) {
    // The abort went unanswered or did not reach them: a port reset re-arms the endpoint and
    // the abort is sent once more. Each read gets up to one more second, none after the
    // first one that let its second pass.
    DbgPrint("r4817: reads outlived the abort, resetting port\n");
    ResetPort(device);
    (void)AbortPipe(device, PIPE_BULK_IN);
    (void)ResetPipe(device, PIPE_BULK_IN);
    timeout.QuadPart = STOP_WAIT_100NS;
    for (i = 0; i < CHANNEL_COUNT; i++) {
      transfer = &board->in_transfers[i];
      if (outstanding[i] && transfer->done != nullptr &&
          KeWaitForSingleObject(transfer->done, Executive, KernelMode, FALSE, &timeout) ==
              STATUS_TIMEOUT) {
        // The second itself is spent: the records after this one are only looked at.
        timeout.QuadPart = 0;
      }
    }
  }
  for (i = 0; i < CHANNEL_COUNT; i++) {
    transfer = &board->in_transfers[i];
    if (transfer->urb == nullptr) continue;
    if (outstanding[i] && transfer->done != nullptr && !KeReadStateEvent(transfer->done)) {
      // The bus still holds this read: its request block stays with it.
      DbgPrint("r4817: read %u still outstanding, request block kept\n", i);
      continue;
    }
    ExFreePoolWithTag(transfer->urb, BOARD_POOL_TAG);
    transfer->urb = nullptr;
  }

done:
  return;
}
