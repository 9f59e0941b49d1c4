// The hosted bus driver and host controller behind one root port. See usb_bus.h for the model.
#include "usb_bus.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "hosted_kernel.h"
#include "lower_device.h"
#include "selection.h"

namespace hosted::usb {

const char* RequestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::GetDescriptor: return "GetDescriptor";
    case RequestKind::SelectConfiguration: return "SelectConfiguration";
    case RequestKind::Deconfigure: return "Deconfigure";
    case RequestKind::VendorRequest: return "VendorRequest";
    case RequestKind::BulkOut: return "BulkOut";
    case RequestKind::BulkIn: return "BulkIn";
    case RequestKind::AbortPipe: return "AbortPipe";
    case RequestKind::ResetPipe: return "ResetPipe";
    case RequestKind::GetPortStatus: return "GetPortStatus";
    case RequestKind::ResetPort: return "ResetPort";
    case RequestKind::Invalid: return "Invalid";
  }
  return "?";
}

namespace {

constexpr int kKinds = int(RequestKind::Invalid) + 1;
constexpr int64_t kCancelRetry = 10 * 10000;  // 10 ms: a cancel that found no blocked call
constexpr int kCancelRetries = 100;

// The host controller's answer to a pipe reset while transfers are queued on the pipe.
constexpr USBD_STATUS kUsbdStatusErrorBusy = USBD_STATUS(0x80000400L);

// Ticket flags: what the schedule drew for the request on arrival.
constexpr uintptr_t kAbortFirst = 1;  // an abort completes before the requests it cancels
constexpr uintptr_t kPortDisabledOnArrival = 2;  // a transfer that arrived at a disabled port

// What the bus keeps in the IRP's driver context while it owns the IRP.
struct Ticket {
  uint64_t sequence;
  RequestKind kind;
  int fault;  // Fault::Action + 1, 0 for none
  uintptr_t flags;
};

// A caller waiting inside IoCallDriver for its request to finish: blocked at PASSIVE_LEVEL,
// spinning at DISPATCH_LEVEL.
struct InlineWait {
  KEVENT done;
  bool finished = false;  // guarded by Impl::mu
};

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The schedule's draw for one decision (`salt`) about the `count`-th request of `kind`.
bool Draw(const Schedule& schedule, RequestKind kind, uint64_t count, uint64_t salt,
          unsigned percent) {
  if (!schedule.seed) return false;
  uint64_t x = Mix(*schedule.seed ^ Mix((uint64_t(kind) << 56) ^ (salt << 48) ^ count));
  return x % 100 < percent;
}

}  // namespace

// The requests one completion DPC completes, in the order they finished. Shared with the DPC.
struct CompletionBatch {
  std::mutex lock;
  std::vector<PIRP> irps;  // guarded by lock
  bool begun = false;      // guarded by lock: the DPC has taken the list; nothing joins now
};

// One queue of requests served by one platform thread: an endpoint's pipe, the default
// control pipe, or the hub's maintenance queue.
struct Queue {
  std::string name;
  int processor = 0;          // DPC processor of its completions
  int pipe = -1;              // index in the selected interface; -1 for control and hub
  uint8_t endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  USHORT max_packet = 0;
  ULONG max_transfer = 0;     // what the driver asked for at configuration
  // The rest is guarded by Impl::mu.
  std::deque<PIRP> pending;
  std::deque<std::function<void()>> actions;  // hub only: internal work before requests
  PIRP current = nullptr;
  bool cancel_current = false;
  bool halted = false;
  bool stop = false;
  KEVENT wake;  // synchronization: work arrived, or the current transfer must end
  KEVENT idle;  // notification: no transfer running
  std::unique_ptr<hosted::Thread> thread;
};

struct Port::Impl {
  Device& device;
  PortOptions options;
  DRIVER_OBJECT driver{};
  DEVICE_OBJECT pdo{};

  mutable std::mutex mu;
  bool plugged = true;           // guarded by mu
  bool enabled = true;           // guarded by mu
  bool configured = false;       // guarded by mu
  std::vector<RequestRecord> records;  // guarded by mu; indexed by sequence - 1
  size_t visible_from = 0;             // guarded by mu; records before it were cleared
  uint64_t sequence = 0;               // guarded by mu
  std::vector<Fault> faults;           // guarded by mu
  Schedule schedule;                   // guarded by mu
  std::map<PIRP, InlineWait*> inline_waits;  // guarded by mu; callers waiting in IoCallDriver
  // Per DPC processor, completions queued whose routine has not begun; shared with the DPCs,
  // which may outlive the port.
  std::map<int, std::shared_ptr<std::atomic<int>>> undelivered;  // map guarded by mu
  // Per DPC processor, the completion DPC queued and not yet begun that later completions may
  // join (the host controller's DPC completes every transfer finished by the time it runs).
  std::map<int, std::shared_ptr<CompletionBatch>> open_batches;  // map guarded by mu
  uint32_t counts[kKinds] = {};        // guarded by mu; requests per kind since the port came
  std::vector<std::unique_ptr<Queue>> pipes;  // changed only by the control thread, under mu
  Queue control;
  Queue hub;

  Impl(Device& d, PortOptions o);
  ~Impl();

  void Start(Queue& q);
  void Stop(Queue& q);
  void Serve(Queue& q);
  Queue* PipeOf(USBD_PIPE_HANDLE handle);  // mu held
  void Enqueue(Queue& q, PIRP irp);
  void Cancel(PIRP irp);
  void Complete(int processor, PIRP irp, NTSTATUS status, USBD_STATUS urb_status,
                ULONG transferred = 0);
  void Finish(Queue& q, PIRP irp, NTSTATUS status, USBD_STATUS urb_status, ULONG transferred);
  bool WaitForCancel(Queue& q);
  void CancelCurrent(Queue& q, PIRP irp);
  void TearDownPipes();
  void Unplug();

  void Execute(Queue& q, PIRP irp);
  void ExecuteControl(Queue& q, PIRP irp, const Ticket& ticket, PURB urb);
  void ExecuteSelect(Queue& q, PIRP irp, PURB urb);
  void ExecuteBulk(Queue& q, PIRP irp, const Ticket& ticket, PURB urb);
  void ExecuteHub(Queue& q, PIRP irp, const Ticket& ticket);

  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device_object, PIRP irp);
  static VOID NTAPI CancelRoutine(PDEVICE_OBJECT device_object, PIRP irp);
};

namespace {

std::atomic<ULONG> g_usbdi_version{0x600};

Ticket TicketOf(PIRP irp) {
  Ticket t;
  t.sequence = reinterpret_cast<uint64_t>(irp->Tail.Overlay.DriverContext[0]);
  t.kind = RequestKind(reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[1]));
  t.fault = int(reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[2]));
  t.flags = reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[3]);
  return t;
}

PURB UrbOf(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    return nullptr;
  }
  return static_cast<PURB>(stack->Parameters.Others.Argument1);
}

// Maps what the cable reported to the IRP and URB status a host controller gives.
void MapTransfer(TransferStatus ts, NTSTATUS* status, USBD_STATUS* urb_status) {
  switch (ts) {
    case TransferStatus::Ok:
      *status = STATUS_SUCCESS;
      *urb_status = USBD_STATUS_SUCCESS;
      return;
    case TransferStatus::Stall:
      *status = STATUS_UNSUCCESSFUL;
      *urb_status = USBD_STATUS_STALL_PID;
      return;
    case TransferStatus::Cancelled:
      *status = STATUS_CANCELLED;
      *urb_status = USBD_STATUS_CANCELED;
      return;
    case TransferStatus::Disconnected:
      *status = STATUS_DEVICE_NOT_CONNECTED;
      *urb_status = USBD_STATUS_DEVICE_GONE;
      return;
    case TransferStatus::NoResponse:
      *status = STATUS_IO_TIMEOUT;
      *urb_status = USBD_STATUS_TIMEOUT;
      return;
  }
}

}  // namespace

void SetUsbdiVersion(ULONG version) { g_usbdi_version = version; }

Schedule ScheduleFromEnvironment() {
  Schedule schedule;
  if (const char* text = std::getenv("HOSTED_USB_SEED"); text != nullptr && *text != '\0') {
    schedule.seed = std::strtoull(text, nullptr, 10);
  }
  return schedule;
}

std::string ScheduleText(const Schedule& schedule) {
  if (!schedule.seed) return "gentle order";
  return "seed " + std::to_string(*schedule.seed) + " (replay: HOSTED_USB_SEED=" +
         std::to_string(*schedule.seed) + ")";
}

Port::Impl::Impl(Device& d, PortOptions o) : device(d), options(o), schedule(o.schedule) {
  InitLowerDevice(&driver, &pdo, &Impl::Dispatch, this);
  int n = hosted::ProcessorCount();
  control.name = "usb control";
  control.processor = options.first_processor % n;
  hub.name = "usb hub";
  hub.processor = options.first_processor % n;
}

Port::Impl::~Impl() = default;

void Port::Impl::Start(Queue& q) {
  KeInitializeEvent(&q.wake, SynchronizationEvent, FALSE);
  KeInitializeEvent(&q.idle, NotificationEvent, TRUE);
  q.thread = std::make_unique<hosted::Thread>(q.name, [this, &q] { Serve(q); });
}

void Port::Impl::Stop(Queue& q) {
  {
    std::lock_guard<std::mutex> lock(mu);
    q.stop = true;
  }
  KeSetEvent(&q.wake, IO_NO_INCREMENT, FALSE);
  if (q.thread) q.thread->Join();
  q.thread.reset();
}

void Port::Impl::Serve(Queue& q) {
  for (;;) {
    PIRP irp = nullptr;
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!q.actions.empty()) {
        action = std::move(q.actions.front());
        q.actions.pop_front();
      } else if (!q.pending.empty()) {
        irp = q.pending.front();
        q.pending.pop_front();
        q.current = irp;
        q.cancel_current = false;
        KeClearEvent(&q.idle);
      } else if (q.stop) {
        return;
      }
    }
    if (action) {
      action();
    } else if (irp != nullptr) {
      Execute(q, irp);
    } else {
      KeWaitForSingleObject(&q.wake, Executive, KernelMode, FALSE, nullptr);
    }
  }
}

Queue* Port::Impl::PipeOf(USBD_PIPE_HANDLE handle) {
  for (auto& p : pipes) {
    if (p.get() == handle) return p.get();
  }
  return nullptr;
}

void Port::Impl::Enqueue(Queue& q, PIRP irp) {
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    q.pending.push_back(irp);
    IoSetCancelRoutine(irp, &Impl::CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      q.pending.pop_back();
      cancelled = true;
    }
  }
  if (cancelled) {
    Complete(q.processor, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  } else {
    KeSetEvent(&q.wake, IO_NO_INCREMENT, FALSE);
  }
}

VOID NTAPI Port::Impl::CancelRoutine(PDEVICE_OBJECT device_object, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  static_cast<Impl*>(device_object->DeviceExtension)->Cancel(irp);
}

void Port::Impl::Cancel(PIRP irp) {
  Queue* waiting = nullptr;
  Queue* running = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Queue*> all{&control, &hub};
    for (auto& p : pipes) all.push_back(p.get());
    for (Queue* q : all) {
      for (auto it = q->pending.begin(); it != q->pending.end(); ++it) {
        if (*it == irp) {
          q->pending.erase(it);
          waiting = q;
          break;
        }
      }
      if (waiting != nullptr) break;
      if (q->current == irp) {
        q->cancel_current = true;
        running = q;
        break;
      }
    }
    // The device is only called from platform threads at PASSIVE_LEVEL: the hub withdraws
    // a blocked bulk-in read.
    if (running != nullptr && running->pipe >= 0) {
      Queue* q = running;
      hub.actions.push_back([this, q, irp] { CancelCurrent(*q, irp); });
    }
  }
  if (waiting != nullptr) {
    Complete(waiting->processor, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  } else if (running != nullptr) {
    KeSetEvent(&running->wake, IO_NO_INCREMENT, FALSE);
    if (running->pipe >= 0) KeSetEvent(&hub.wake, IO_NO_INCREMENT, FALSE);
  }
}

void Port::Impl::Complete(int processor, PIRP irp, NTSTATUS status, USBD_STATUS urb_status,
                          ULONG transferred) {
  // Once the cancel routine is gone the IRP is ours to complete; a cancel racing with this
  // finds it in no queue and leaves it alone.
  IoSetCancelRoutine(irp, nullptr);
  Ticket ticket = TicketOf(irp);
  PURB urb = UrbOf(irp);
  if (urb != nullptr) urb->UrbHeader.Status = urb_status;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ticket.sequence >= 1 && ticket.sequence <= records.size()) {
      RequestRecord& r = records[ticket.sequence - 1];
      r.status = status;
      r.urb_status = urb_status;
      r.transferred = transferred;
    }
    auto waiting = inline_waits.find(irp);
    if (waiting != inline_waits.end()) {
      // The caller is still inside IoCallDriver: it completes the IRP on its own thread.
      waiting->second->finished = true;
      KeSetEvent(&waiting->second->done, IO_NO_INCREMENT, FALSE);
      return;
    }
  }
  std::shared_ptr<std::atomic<int>> queued;
  std::shared_ptr<CompletionBatch> batch;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& counter = undelivered[processor];
    if (!counter) counter = std::make_shared<std::atomic<int>>(0);
    queued = counter;
    queued->fetch_add(1);
    // The host controller's DPC completes whatever finished before it ran: a completion joins
    // the DPC already queued for this processor while that DPC has not begun. The schedule
    // also gives each completion a DPC of its own; that DPC closes the queued one to later
    // completions, so completions still run in the order they finished.
    const bool join = !schedule.seed ||
                      Draw(schedule, ticket.kind, ticket.sequence, 6, schedule.join_dpc_percent);
    auto& open = open_batches[processor];
    if (join && open) {
      std::lock_guard<std::mutex> guard(open->lock);
      if (!open->begun) {
        open->irps.push_back(irp);
        return;
      }
    }
    batch = std::make_shared<CompletionBatch>();
    batch->irps.push_back(irp);
    open = join ? batch : nullptr;
  }
  hosted::QueueDpc(processor, [batch, queued] {
    std::vector<PIRP> irps;
    {
      std::lock_guard<std::mutex> guard(batch->lock);
      batch->begun = true;
      irps.swap(batch->irps);
    }
    for (PIRP irp : irps) {
      queued->fetch_sub(1);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
  });
}

void Port::Impl::Finish(Queue& q, PIRP irp, NTSTATUS status, USBD_STATUS urb_status,
                        ULONG transferred) {
  int processor = q.processor;
  {
    std::lock_guard<std::mutex> lock(mu);
    q.current = nullptr;
    q.cancel_current = false;
  }
  Complete(processor, irp, status, urb_status, transferred);
  KeSetEvent(&q.idle, IO_NO_INCREMENT, FALSE);
}

// The transfer was never taken by the device: it stays pending until it is cancelled or the
// cable is pulled. Returns true when cancelled, false when the device went away.
bool Port::Impl::WaitForCancel(Queue& q) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (q.cancel_current) return true;
      if (!plugged) return false;
    }
    KeWaitForSingleObject(&q.wake, Executive, KernelMode, FALSE, nullptr);
  }
}

// On the hub thread: ends the running transfer `irp` of pipe `q`. A cancel can reach the
// device before the pipe thread has entered its call, so it is repeated until the transfer
// has ended; the transfer ends at once in the usual case.
void Port::Impl::CancelCurrent(Queue& q, PIRP irp) {
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (q.current != irp || !plugged) return;
    }
    if (q.endpoint & 0x80) device.CancelIn(q.endpoint);
    KeSetEvent(&q.wake, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kCancelRetry;
    KeWaitForSingleObject(&q.idle, Executive, KernelMode, FALSE,
                          attempt < kCancelRetries ? &timeout : nullptr);
  }
}

void Port::Impl::TearDownPipes() {
  std::vector<std::unique_ptr<Queue>> old;
  // Every transfer of every pipe ends: the waiting ones are taken off their queues in the
  // same step that withdraws the running ones, so that no pipe thread starts one of them
  // after its running transfer was cancelled.
  std::vector<std::deque<PIRP>> waiting(pipes.size());
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < pipes.size(); ++i) {
      if (pipes[i]->current != nullptr) pipes[i]->cancel_current = true;
      waiting[i].swap(pipes[i]->pending);
    }
  }
  for (size_t i = 0; i < pipes.size(); ++i) {
    auto& p = pipes[i];
    PIRP running;
    {
      std::lock_guard<std::mutex> lock(mu);
      running = p->current;
    }
    if (running != nullptr) CancelCurrent(*p, running);
    for (PIRP irp : waiting[i]) {
      Complete(p->processor, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    Stop(*p);
  }
  std::lock_guard<std::mutex> lock(mu);
  old.swap(pipes);
  configured = false;
}

NTSTATUS NTAPI Port::Impl::Dispatch(PDEVICE_OBJECT device_object, PIRP irp) {
  auto* self = static_cast<Impl*>(device_object->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
  RequestRecord record;
  record.ioctl = ioctl;
  record.time = hosted::Now();
  Queue* target = &self->hub;
  const KIRQL irql = KeGetCurrentIrql();
  bool known = false;
  NTSTATUS known_status = STATUS_SUCCESS;
  USBD_STATUS known_urb_status = USBD_STATUS_SUCCESS;
  bool fail_inline = false;
  bool complete_inline = false;
  InlineWait wait;
  KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(self->mu);
    PURB urb = nullptr;
    if (ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    }
    if (ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
      record.kind = RequestKind::GetPortStatus;
    } else if (ioctl == IOCTL_INTERNAL_USB_RESET_PORT) {
      record.kind = RequestKind::ResetPort;
    } else if (urb != nullptr) {
      record.urb = urb;
      record.function = urb->UrbHeader.Function;
      record.urb_length = urb->UrbHeader.Length;
      switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
          auto& r = urb->UrbControlDescriptorRequest;
          record.kind = RequestKind::GetDescriptor;
          record.transfer_length = r.TransferBufferLength;
          record.setup = {0x80, 6, USHORT((r.DescriptorType << 8) | r.Index), r.LanguageId,
                          USHORT(r.TransferBufferLength)};
          target = &self->control;
          break;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
          record.kind = urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr
                            ? RequestKind::SelectConfiguration
                            : RequestKind::Deconfigure;
          target = &self->control;
          break;
        case URB_FUNCTION_VENDOR_DEVICE: {
          auto& r = urb->UrbControlVendorClassRequest;
          record.kind = RequestKind::VendorRequest;
          record.transfer_flags = r.TransferFlags;
          record.transfer_length = r.TransferBufferLength;
          UCHAR type = UCHAR(((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00) |
                             0x40 | r.RequestTypeReservedBits);
          record.setup = {type, r.Request, r.Value, r.Index, USHORT(r.TransferBufferLength)};
          target = &self->control;
          break;
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
          auto& r = urb->UrbBulkOrInterruptTransfer;
          record.transfer_flags = r.TransferFlags;
          record.transfer_length = r.TransferBufferLength;
          Queue* pipe = self->PipeOf(r.PipeHandle);
          if (pipe != nullptr) {
            record.pipe = pipe->pipe;
            record.endpoint = pipe->endpoint;
            record.kind = (pipe->endpoint & 0x80) ? RequestKind::BulkIn : RequestKind::BulkOut;
            target = pipe;
          } else {
            record.kind = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? RequestKind::BulkIn
                                                                          : RequestKind::BulkOut;
          }
          break;
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_RESET_PIPE: {
          record.kind = urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE
                            ? RequestKind::AbortPipe
                            : RequestKind::ResetPipe;
          Queue* pipe = self->PipeOf(urb->UrbPipeRequest.PipeHandle);
          if (pipe != nullptr) {
            record.pipe = pipe->pipe;
            record.endpoint = pipe->endpoint;
          }
          break;
        }
        default:
          record.kind = RequestKind::Invalid;
          break;
      }
    }
    switch (record.kind) {
      case RequestKind::SelectConfiguration:
      case RequestKind::Deconfigure:
      case RequestKind::ResetPipe:
      case RequestKind::ResetPort:
        // The bus driver serves these only at PASSIVE_LEVEL.
        if (irql != PASSIVE_LEVEL) {
          hosted::BugCheck("IoCallDriver", std::string(RequestKindName(record.kind)) +
                                               " sent at IRQL " + std::to_string(int(irql)) +
                                               "; the bus driver takes it at PASSIVE_LEVEL only");
        }
        break;
      default:
        break;
    }
    record.sequence = ++self->sequence;
    int fault = 0;
    uint32_t count = ++self->counts[int(record.kind)];
    for (auto it = self->faults.begin(); it != self->faults.end(); ++it) {
      if (it->kind == record.kind && it->nth == count) {
        fault = int(it->action) + 1;
        self->faults.erase(it);
        break;
      }
    }
    const Schedule& schedule = self->schedule;
    uintptr_t flags = 0;
    if (fault == int(Fault::Action::DropPort) + 1) {
      self->enabled = false;
      fault = 0;
    }
    if (record.kind == RequestKind::AbortPipe &&
        Draw(schedule, record.kind, count, 1, schedule.abort_first_percent)) {
      flags |= kAbortFirst;
    }
    // What is known about the outcome on arrival.
    bool transfer = record.kind == RequestKind::BulkIn || record.kind == RequestKind::BulkOut;
    Queue* pipe = transfer && target != &self->hub ? target : nullptr;
    if (!self->plugged) {
      known = true;
      known_status = STATUS_DEVICE_NOT_CONNECTED;
      known_urb_status = USBD_STATUS_DEVICE_GONE;
    } else if (transfer && pipe == nullptr) {
      known = true;
      known_status = STATUS_INVALID_PARAMETER;
      known_urb_status = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (transfer && (!self->enabled || fault == int(Fault::Action::Fail) + 1)) {
      if (!self->enabled) flags |= kPortDisabledOnArrival;
      known = true;
      known_status = STATUS_UNSUCCESSFUL;
      known_urb_status = USBD_STATUS_DEV_NOT_RESPONDING;
    } else if (transfer && pipe->halted && pipe->pending.empty() && pipe->current == nullptr) {
      known = true;
      known_status = STATUS_UNSUCCESSFUL;
      known_urb_status = USBD_STATUS_ENDPOINT_HALTED;
    }
    if (known) {
      // A device that is gone is refused at once under every seed.
      fail_inline = schedule.seed.has_value() &&
                    (!self->plugged ||
                     Draw(schedule, record.kind, count, 2, schedule.fail_inline_percent));
    }
    // A caller at PASSIVE_LEVEL waits for any request; at DISPATCH_LEVEL (a completion
    // routine reading again) the bus spins for a transfer its controller has nearly done. A
    // transfer finishes in the call only when it is next in its pipe's order: nothing earlier
    // runs or waits on the pipe, and no completion is still queued to the pipe's processor,
    // so completion routines of one pipe still run in submission order.
    bool next_in_order = true;
    if (pipe != nullptr) {
      auto counter = self->undelivered.find(pipe->processor);
      next_in_order = pipe->pending.empty() && pipe->current == nullptr &&
                      (counter == self->undelivered.end() || counter->second->load() == 0);
    }
    complete_inline = !fail_inline && next_in_order &&
                      (irql == PASSIVE_LEVEL || (irql == DISPATCH_LEVEL && transfer)) &&
                      Draw(schedule, record.kind, count, 3, schedule.complete_inline_percent);
    if (fail_inline) {
      record.status = known_status;
      record.urb_status = known_urb_status;
    }
    self->records.push_back(record);
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(record.sequence);
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(uintptr_t(record.kind));
    irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(uintptr_t(fault));
    irp->Tail.Overlay.DriverContext[3] = reinterpret_cast<PVOID>(flags);
    if (complete_inline) self->inline_waits[irp] = &wait;
  }
  if (fail_inline) {
    // Refused inside IoCallDriver: the completion routine runs here, on the caller's thread
    // at the caller's IRQL, and IoCallDriver returns the failure.
    PURB urb = UrbOf(irp);
    if (urb != nullptr) urb->UrbHeader.Status = known_urb_status;
    irp->IoStatus.Status = known_status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return known_status;
  }
  if (!complete_inline) {
    IoMarkIrpPending(irp);
    self->Enqueue(*target, irp);
    return STATUS_PENDING;
  }
  // The caller waits inside IoCallDriver for a request the bus finishes quickly; one that
  // takes longer pends as usual.
  self->Enqueue(*target, irp);
  LARGE_INTEGER window;
  window.QuadPart = -kInlineWindow;
  if (irql == PASSIVE_LEVEL) {
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, &window);
  } else {
    hosted::PlatformWait(&wait.done, &window);
  }
  bool finished;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    finished = wait.finished;
    self->inline_waits.erase(irp);
    if (!finished) IoMarkIrpPending(irp);
  }
  if (!finished) return STATUS_PENDING;
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void Port::Impl::Execute(Queue& q, PIRP irp) {
  Ticket ticket = TicketOf(irp);
  PURB urb = UrbOf(irp);
  bool plugged_now;
  {
    std::lock_guard<std::mutex> lock(mu);
    plugged_now = plugged;
  }
  if (!plugged_now) {
    Finish(q, irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0);
    return;
  }
  bool transfer = ticket.kind == RequestKind::GetDescriptor ||
                  ticket.kind == RequestKind::VendorRequest ||
                  ticket.kind == RequestKind::BulkIn || ticket.kind == RequestKind::BulkOut;
  if (!transfer && ticket.fault != 0) {
    // Configuration, pipe and port requests: an injected fault replaces the request.
    if (ticket.fault == int(Fault::Action::NoResponse) + 1) {
      bool cancelled = WaitForCancel(q);
      Finish(q, irp, cancelled ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED,
             cancelled ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE, 0);
    } else {
      Finish(q, irp, STATUS_UNSUCCESSFUL,
             ticket.fault == int(Fault::Action::Stall) + 1 ? USBD_STATUS_STALL_PID
                                                          : USBD_STATUS_DEV_NOT_RESPONDING,
             0);
    }
    return;
  }
  switch (ticket.kind) {
    case RequestKind::GetDescriptor:
    case RequestKind::VendorRequest:
      ExecuteControl(q, irp, ticket, urb);
      return;
    case RequestKind::SelectConfiguration:
    case RequestKind::Deconfigure:
      ExecuteSelect(q, irp, urb);
      return;
    case RequestKind::BulkIn:
    case RequestKind::BulkOut:
      if (q.pipe < 0) break;  // no such pipe
      ExecuteBulk(q, irp, ticket, urb);
      return;
    default:
      ExecuteHub(q, irp, ticket);
      return;
  }
  Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
}

void Port::Impl::ExecuteControl(Queue& q, PIRP irp, const Ticket& ticket, PURB urb) {
  bool enabled_now;
  SetupPacket setup;
  {
    std::lock_guard<std::mutex> lock(mu);
    enabled_now = enabled;
    setup = records[ticket.sequence - 1].setup;
  }
  bool descriptor = ticket.kind == RequestKind::GetDescriptor;
  ULONG length;
  PVOID buffer;
  if (!ControlDataStage(urb, descriptor, &length, &buffer)) {
    Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
    return;
  }
  if (!enabled_now || ticket.fault == int(Fault::Action::Fail) + 1) {
    Finish(q, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0);
    return;
  }
  TransferStatus ts;
  std::vector<uint8_t> data;
  if (ticket.fault == int(Fault::Action::Stall) + 1) {
    ts = TransferStatus::Stall;
  } else if (ticket.fault == int(Fault::Action::NoResponse) + 1) {
    ts = TransferStatus::NoResponse;
  } else if (descriptor) {
    data = device.GetDescriptor(setup.wValue >> 8, setup.wValue & 0xFF, setup.wIndex);
    ts = TransferStatus::Ok;
  } else {
    if (!(setup.bmRequestType & 0x80)) {
      auto* bytes = static_cast<const uint8_t*>(buffer);
      data.assign(bytes, bytes + length);
    }
    ts = device.Control(setup, data);
  }
  if (ts == TransferStatus::NoResponse) {
    bool cancelled = WaitForCancel(q);
    Finish(q, irp, cancelled ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED,
           cancelled ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE, 0);
    return;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  USBD_STATUS urb_status = USBD_STATUS_DEV_NOT_RESPONDING;
  MapTransfer(ts, &status, &urb_status);
  ULONG moved = 0;
  if (ts == TransferStatus::Ok) {
    if (setup.bmRequestType & 0x80) {
      moved = ULONG(std::min<size_t>(data.size(), length));
      if (moved > 0) memcpy(buffer, data.data(), moved);
    } else {
      moved = length;
    }
    if (descriptor) {
      urb->UrbControlDescriptorRequest.TransferBufferLength = moved;
    } else {
      urb->UrbControlVendorClassRequest.TransferBufferLength = moved;
    }
    // A vendor read whose data stage ends short without USBD_SHORT_TRANSFER_OK, as on some
    // host controllers (descriptor requests always allow a short answer).
    if (!descriptor && (setup.bmRequestType & 0x80) && moved < length &&
        !(urb->UrbControlVendorClassRequest.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
      std::lock_guard<std::mutex> lock(mu);
      if (Draw(schedule, ticket.kind, ticket.sequence, 5, schedule.short_fails_percent)) {
        status = STATUS_UNSUCCESSFUL;
        urb_status = USBD_STATUS_DATA_UNDERRUN;
      }
    }
  }
  Finish(q, irp, status, urb_status, moved);
}

void Port::Impl::ExecuteSelect(Queue& q, PIRP irp, PURB urb) {
  auto& sel = urb->UrbSelectConfiguration;
  const size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  if (urb->UrbHeader.Length < head) {
    Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
    return;
  }
  if (sel.ConfigurationDescriptor == nullptr) {
    TearDownPipes();
    TransferStatus ts = device.SetConfiguration(0);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS urb_status = USBD_STATUS_DEV_NOT_RESPONDING;
    MapTransfer(ts, &status, &urb_status);
    sel.ConfigurationHandle = nullptr;
    Finish(q, irp, status, urb_status, 0);
    return;
  }
  bool enabled_now;
  {
    std::lock_guard<std::mutex> lock(mu);
    enabled_now = enabled;
  }
  if (!enabled_now) {
    Finish(q, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0);
    return;
  }
  const USB_CONFIGURATION_DESCRIPTOR* cfg = sel.ConfigurationDescriptor;
  std::vector<InterfacePlan> plans;
  if (!PlanSelection(urb, &plans)) {
    Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
    return;
  }
  TearDownPipes();
  TransferStatus ts = device.SetConfiguration(cfg->bConfigurationValue);
  if (ts != TransferStatus::Ok) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS urb_status = USBD_STATUS_DEV_NOT_RESPONDING;
    MapTransfer(ts, &status, &urb_status);
    Finish(q, irp, status, urb_status, 0);
    return;
  }
  int n = hosted::ProcessorCount();
  std::vector<Queue*> started;
  int index = 0;
  for (const InterfacePlan& plan : plans) {
    FillInterface(plan, [&](size_t e, const USB_ENDPOINT_DESCRIPTOR& ed) {
      auto pipe = std::make_unique<Queue>();
      pipe->pipe = index;
      pipe->name = "usb pipe " + std::to_string(index);
      pipe->processor = (options.first_processor + index + 1) % n;
      pipe->endpoint = ed.bEndpointAddress;
      pipe->type = USBD_PIPE_TYPE(ed.bmAttributes & 3);
      pipe->max_packet = USHORT(ed.wMaxPacketSize & 0x7FF);
      pipe->max_transfer = plan.info->Pipes[e].MaximumTransferSize;
      Queue* handle = pipe.get();
      started.push_back(handle);
      std::lock_guard<std::mutex> lock(mu);
      pipes.push_back(std::move(pipe));
      ++index;
      return static_cast<USBD_PIPE_HANDLE>(handle);
    });
  }
  for (Queue* p : started) Start(*p);
  {
    std::lock_guard<std::mutex> lock(mu);
    configured = true;
  }
  sel.ConfigurationHandle = this;
  Finish(q, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
}

void Port::Impl::ExecuteBulk(Queue& q, PIRP irp, const Ticket& ticket, PURB urb) {
  auto& r = urb->UrbBulkOrInterruptTransfer;
  bool enabled_now, halted_now;
  {
    std::lock_guard<std::mutex> lock(mu);
    enabled_now = enabled;
    halted_now = q.halted;
  }
  if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) ||
      (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr)) {
    Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
    return;
  }
  if ((ticket.flags & kPortDisabledOnArrival) || ticket.fault == int(Fault::Action::Fail) + 1) {
    Finish(q, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0);
    return;
  }
  if (!enabled_now) {
    // Queued before the port dropped off: no packet reaches the device until a port reset.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (q.cancel_current || !plugged) break;
        if (enabled) {
          enabled_now = true;
          halted_now = q.halted;
          break;
        }
      }
      KeWaitForSingleObject(&q.wake, Executive, KernelMode, FALSE, nullptr);
    }
    if (!enabled_now) {
      bool cancelled;
      {
        std::lock_guard<std::mutex> lock(mu);
        cancelled = q.cancel_current;
      }
      Finish(q, irp, cancelled ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED,
             cancelled ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE, 0);
      return;
    }
  }
  if (halted_now) {
    Finish(q, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED, 0);
    return;
  }
  TransferStatus ts;
  ULONG length = r.TransferBufferLength;
  if (ticket.fault == int(Fault::Action::Stall) + 1) {
    ts = TransferStatus::Stall;
  } else if (ticket.fault == int(Fault::Action::NoResponse) + 1) {
    ts = TransferStatus::NoResponse;
  } else if (q.endpoint & 0x80) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (q.cancel_current) {
          ts = TransferStatus::Cancelled;
          break;
        }
      }
      uint32_t got = length;
      ts = device.BulkIn(q.endpoint, static_cast<uint8_t*>(r.TransferBuffer), &got);
      if (ts == TransferStatus::Cancelled) {
        std::lock_guard<std::mutex> lock(mu);
        // A withdrawal meant for an earlier transfer of this pipe: this one still waits.
        if (!q.cancel_current && plugged) continue;
      }
      if (ts == TransferStatus::Ok) length = std::min<uint32_t>(got, r.TransferBufferLength);
      break;
    }
  } else {
    ts = device.BulkOut(q.endpoint, static_cast<const uint8_t*>(r.TransferBuffer), length);
  }
  if (ts == TransferStatus::NoResponse) {
    bool cancelled = WaitForCancel(q);
    Finish(q, irp, cancelled ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED,
           cancelled ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE, 0);
    return;
  }
  if (ts == TransferStatus::Stall) {
    std::lock_guard<std::mutex> lock(mu);
    q.halted = true;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  USBD_STATUS urb_status = USBD_STATUS_DEV_NOT_RESPONDING;
  MapTransfer(ts, &status, &urb_status);
  ULONG moved = ts == TransferStatus::Ok ? length : 0;
  if (ts == TransferStatus::Ok && (q.endpoint & 0x80) && moved < r.TransferBufferLength &&
      !(r.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
    std::lock_guard<std::mutex> lock(mu);
    if (Draw(schedule, RequestKind::BulkIn, ticket.sequence, 4, schedule.short_fails_percent)) {
      status = STATUS_UNSUCCESSFUL;
      urb_status = USBD_STATUS_DATA_UNDERRUN;
      q.halted = true;
    }
  }
  r.TransferBufferLength = moved;
  Finish(q, irp, status, urb_status, moved);
}

void Port::Impl::ExecuteHub(Queue& q, PIRP irp, const Ticket& ticket) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PURB urb = UrbOf(irp);
  switch (ticket.kind) {
    case RequestKind::GetPortStatus: {
      auto* word = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (word == nullptr) {
        Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
        return;
      }
      bool enabled_now;
      {
        std::lock_guard<std::mutex> lock(mu);
        enabled_now = enabled;
      }
      *word = USBD_PORT_CONNECTED | (enabled_now ? USBD_PORT_ENABLED : 0);
      Finish(q, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
      return;
    }
    case RequestKind::ResetPort:
      device.ResetPort();
      {
        std::lock_guard<std::mutex> lock(mu);
        enabled = true;
        for (auto& p : pipes) KeSetEvent(&p->wake, IO_NO_INCREMENT, FALSE);
      }
      Finish(q, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
      return;
    case RequestKind::AbortPipe:
    case RequestKind::ResetPipe: {
      Queue* pipe;
      {
        std::lock_guard<std::mutex> lock(mu);
        pipe = urb->UrbHeader.Length >= offsetof(_URB_PIPE_REQUEST, Reserved)
                   ? PipeOf(urb->UrbPipeRequest.PipeHandle)
                   : nullptr;
      }
      if (pipe == nullptr) {
        Finish(q, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
        return;
      }
      if (ticket.kind == RequestKind::ResetPipe) {
        bool busy;
        {
          std::lock_guard<std::mutex> lock(mu);
          busy = !pipe->pending.empty() || pipe->current != nullptr;
        }
        if (busy) {
          // The platform resets only a pipe whose transfers have all been cancelled.
          Finish(q, irp, STATUS_UNSUCCESSFUL, kUsbdStatusErrorBusy, 0);
          return;
        }
        device.ClearHalt(pipe->endpoint);
        {
          std::lock_guard<std::mutex> lock(mu);
          pipe->halted = false;
          q.current = nullptr;
        }
        Complete(pipe->processor, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        KeSetEvent(&q.idle, IO_NO_INCREMENT, FALSE);
        return;
      }
      // Abort: withdraw the running transfer first and let it complete, then the waiting
      // ones in their order, then the abort itself, all on the pipe's processor.
      std::deque<PIRP> waiting;
      PIRP running;
      {
        std::lock_guard<std::mutex> lock(mu);
        waiting.swap(pipe->pending);
        running = pipe->current;
        if (running != nullptr) pipe->cancel_current = true;
      }
      if (ticket.flags & kAbortFirst) {
        // The abort is answered before the requests it cancels have completed.
        {
          std::lock_guard<std::mutex> lock(mu);
          q.current = nullptr;
        }
        Complete(pipe->processor, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        if (running != nullptr) CancelCurrent(*pipe, running);
        for (PIRP w : waiting) Complete(pipe->processor, w, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        KeSetEvent(&q.idle, IO_NO_INCREMENT, FALSE);
        return;
      }
      if (running != nullptr) CancelCurrent(*pipe, running);
      for (PIRP w : waiting) Complete(pipe->processor, w, STATUS_CANCELLED, USBD_STATUS_CANCELED);
      {
        std::lock_guard<std::mutex> lock(mu);
        q.current = nullptr;
      }
      Complete(pipe->processor, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      KeSetEvent(&q.idle, IO_NO_INCREMENT, FALSE);
      return;
    }
    default:
      Finish(q, irp, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_INVALID_URB_FUNCTION, 0);
      return;
  }
}

// ---- Port -------------------------------------------------------------------------------

Port::Port(Device& device, PortOptions options) : impl_(std::make_unique<Impl>(device, options)) {
  // The device leaving by itself is an unplug seen from the device's side.
  Impl* impl = impl_.get();
  device.SetDisconnectHandler([impl] { impl->Unplug(); });
  device.Attach();
  impl_->Start(impl_->control);
  impl_->Start(impl_->hub);
}

Port::~Port() {
  impl_->Unplug();
  impl_->device.SetDisconnectHandler(nullptr);
  impl_->Stop(impl_->control);
  impl_->Stop(impl_->hub);
  for (auto& p : impl_->pipes) impl_->Stop(*p);
  hosted::DrainDeferredWork();
}

PDEVICE_OBJECT Port::LowerDevice() { return &impl_->pdo; }

std::vector<RequestRecord> Port::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::vector<RequestRecord>(impl_->records.begin() + impl_->visible_from,
                                    impl_->records.end());
}

std::vector<RequestKind> Port::RequestKinds() const {
  std::vector<RequestKind> kinds;
  for (const RequestRecord& r : Requests()) kinds.push_back(r.kind);
  return kinds;
}

void Port::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Sequence numbers index the records: completions still find theirs.
  impl_->visible_from = impl_->records.size();
}

void Port::SetSchedule(const Schedule& schedule) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->schedule = schedule;
}

Schedule Port::GetSchedule() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->schedule;
}

void Port::InjectFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Kept as the absolute count of that kind, so faults armed at different times keep theirs.
  fault.nth += impl_->counts[int(fault.kind)];
  impl_->faults.push_back(fault);
}

void Port::SetPortEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->enabled = enabled;
  for (auto& p : impl_->pipes) KeSetEvent(&p->wake, IO_NO_INCREMENT, FALSE);
}

bool Port::PortEnabled() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->enabled;
}

void Port::Unplug() { impl_->Unplug(); }

void Port::Impl::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!plugged) return;
    plugged = false;
  }
  device.Detach();
  KeSetEvent(&control.wake, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&hub.wake, IO_NO_INCREMENT, FALSE);
  std::lock_guard<std::mutex> lock(mu);
  for (auto& p : pipes) KeSetEvent(&p->wake, IO_NO_INCREMENT, FALSE);
}

bool Port::Plugged() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->plugged;
}

size_t Port::Outstanding(int pipe) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& p : impl_->pipes) {
    if (p->pipe == pipe) return p->pending.size() + (p->current != nullptr ? 1 : 0);
  }
  return 0;
}

bool Port::PipeHalted(int pipe) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& p : impl_->pipes) {
    if (p->pipe == pipe) return p->halted;
  }
  return false;
}

bool Port::Configured() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->configured;
}

ULONG Port::MaximumTransferSize(int pipe) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& p : impl_->pipes) {
    if (p->pipe == pipe) return p->max_transfer;
  }
  return 0;
}

}  // namespace hosted::usb

extern "C" VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
  VersionInformation->USBDI_Version = hosted::usb::g_usbdi_version;
  VersionInformation->Supported_USB_Version = 0x200;
}
