// The I/O manager's checks on the driver: an IRP completed twice, an IRP freed while a lower
// driver owns it, a remove-lock tag released that was never acquired.
#include "usb_world.h"

namespace usbtest {
namespace {

TEST_F(UsbTest, IoManagerStopsTheMachineOnIrpAndRemoveLockMisuse) {
  PlugAndConfigure();
  struct Case {
    const char* name;
    std::function<void()> misuse;
    std::string rule;
  };
  PIRP completed = IoAllocateIrp(1, FALSE);
  completed->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(completed, IO_NO_INCREMENT);
  PIRP sent = IoAllocateIrp(1, FALSE);
  ULONG port_status = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
  next->Parameters.Others.Argument1 = &port_status;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(
      sent,
      [](PDEVICE_OBJECT, PIRP, PVOID context) NTAPI -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &event, TRUE, TRUE, TRUE);
  // The port's hub queue is held back by a fault, so the IRP stays with the bus.
  port_->InjectFault({RequestKind::GetPortStatus, 1, hosted::usb::Fault::Action::NoResponse});
  ASSERT_EQ(IoCallDriver(port_->LowerDevice(), sent), STATUS_PENDING);

  const Case cases[] = {
      {"double completion", [&] { IoCompleteRequest(completed, IO_NO_INCREMENT); },
       "IRP double completion"},
      {"free while a lower driver owns it", [&] { IoFreeIrp(sent); },
       "is still owned by a lower driver"},
      {"release of a tag never acquired",
       [&] { IoReleaseRemoveLock(&ext_->remove_lock, completed); }, "unbalanced remove lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = hosted::testing::ExpectBugCheck(c.misuse);
    EXPECT_NE(report.find(c.rule), std::string::npos) << report;
  }

  IoCancelIrp(sent);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(sent->IoStatus.Status, STATUS_CANCELLED);
  IoFreeIrp(sent);
  IoFreeIrp(completed);
}

}  // namespace
}  // namespace usbtest
