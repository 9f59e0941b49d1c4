// The hosted streaming framework's own C++ interface. Two users:
//  - the machine (machine/) drives a driver's life: load it (its DriverEntry registers a
//    device descriptor with KsInitializeDriver), add a device per board, start, stop, power
//    and remove it;
//  - clients (client/, the tool, tests) open filters by reference string and send the
//    framework's request records to them: property and method requests, pin creation with a
//    KSPIN_CONNECT followed by a data format, and client buffers with their stream headers.
// The driver never includes this file; it sees only <ks.h> and <ksmedia.h>.
//
// Every call here runs at PASSIVE_LEVEL on a thread that takes part in the simulation; driver
// callbacks run on the caller's thread, except pin processing, which runs on the pin's own
// worker thread.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hosted::ks {

struct Driver;  // a loaded driver
struct Device;  // a device of a loaded driver (one per board)
struct File;    // an open filter or pin, as a client holds it

// ---- Driver and device lifecycle ------------------------------------------------------

// Calls `entry` with a fresh driver object and `registry_path`. The driver's entry must hand a
// device descriptor to KsInitializeDriver. On failure nothing is left loaded.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& registry_path,
                    Driver** driver);
// Every device of the driver must have been removed (bug check otherwise).
void UnloadDriver(Driver* driver);

// Creates the framework's device for a physical device object whose next lower device (the
// bus driver's) is `next_lower`, then calls the descriptor's Add. A failed Add leaves nothing.
NTSTATUS AddDevice(Driver* driver, PDEVICE_OBJECT physical, PDEVICE_OBJECT next_lower,
                   Device** device);
// Start with no resources; on success the device is started (KSDEVICE.Started).
NTSTATUS StartDevice(Device* device);
// Closes every open filter and pin of the device (pins are walked down to stop and their
// buffers returned cancelled), calls Stop and frees the filter factories that were created
// with KSCREATE_ITEM_FREEONSTOP. A device that is not started is left alone.
void StopDevice(Device* device);
// Calls SetPower with the new and the current device power state.
void SetDevicePower(Device* device, DEVICE_POWER_STATE to);
// Surprise removal (the cable is gone): calls the descriptor's SurpriseRemoval if there is one
// and leaves the device as it is, its filters and pins open and still served; from now on no
// filter opens (STATUS_NO_SUCH_DEVICE). `removal` runs once no filter of the device is open any
// more: at once when none is open now, else inside the client's last CloseFile. It is where the
// plug-and-play manager sends the remove (RemoveDevice).
void SurpriseRemoveDevice(Device* device, std::function<void()> removal);
// Stops the device if started, frees every filter factory and the device's object bag (the
// free routines run) and forgets the device. A surprise-removed device with a filter still
// open is a bug check: the remove comes only after the last handle is closed.
void RemoveDevice(Device* device);

PKSDEVICE KsDeviceOf(Device* device);
PDRIVER_OBJECT DriverObjectOf(Driver* driver);
// Reference strings of the device's filter factories, in creation order.
std::vector<std::u16string> FilterReferences(Device* device);

// ---- Clients: files and requests ------------------------------------------------------

// Opens a filter of a started device by its factory's reference string (compared without
// regard to case). STATUS_OBJECT_NAME_NOT_FOUND when no factory has it, STATUS_DEVICE_NOT_READY
// when the device is not started, or the status of the filter's Create.
NTSTATUS OpenFilter(Device* device, std::u16string_view reference, File** filter);

// Creates a pin on an open filter. `connect` is followed by the KSDATAFORMAT the client wants
// (`length` covers both). The format is matched against the pin's ranges by major format,
// sub-format and specifier; the pin's SetDataFormat (no old format, the pin's Context still the
// filter's) runs with each matching range in turn until it answers other than STATUS_NO_MATCH,
// and then its Create runs. STATUS_INVALID_PARAMETER for a malformed request or an
// unknown pin id, STATUS_NO_MATCH for another interface or medium than the standard ones or a
// format no range matches, STATUS_UNSUCCESSFUL when the filter already has InstancesPossible
// pins of that id, else the status of SetDataFormat or Create.
NTSTATUS CreatePin(File* filter, const KSPIN_CONNECT* connect, ULONG length, File** pin);

// A property request (KSPROPERTY or a longer record that starts with one). For a GET the data
// buffer receives the value; for a SET it carries it. `returned` gets the byte count the
// request reports (also the needed size with STATUS_BUFFER_OVERFLOW or _TOO_SMALL).
NTSTATUS Property(File* file, const void* request, ULONG request_length, void* data,
                  ULONG data_length, ULONG* returned);
// A method request (KSMETHOD or a longer record that starts with one); data is in and out.
NTSTATUS Method(File* file, const void* request, ULONG request_length, void* data,
                ULONG data_length, ULONG* returned);

// Queues one client buffer on a pin. `header->Size` bytes of header are taken (at least the
// pin's stream header size); header->Data points at FrameExtent bytes that stay the client's
// memory and must stay valid until the buffer comes back. Returns STATUS_PENDING once queued:
// when the driver ejects the buffer (or the pin stops or closes) the header is copied back,
// `io_status` gets the status (STATUS_SUCCESS, or STATUS_CANCELLED) and the header size, and
// `done` is signalled. Any other return: nothing was queued and `done` is not signalled
// (STATUS_INVALID_DEVICE_STATE for a stopped pin, STATUS_INVALID_BUFFER_SIZE for a header
// shorter than the pin's stream header size or not a multiple of 8 bytes).
NTSTATUS ReadStream(File* pin, PKSSTREAM_HEADER header, PIO_STATUS_BLOCK io_status,
                    PKEVENT done);

// Closes a filter (its pins first) or a pin (walked down to KSSTATE_STOP one step at a time,
// its queued buffers returned cancelled, then Close, then its object bag freed). A file whose
// object the device already closed (stop, removal) is only forgotten.
void CloseFile(File* file);

// The framework objects behind a file (null once the device closed them).
PKSFILTER FilterOf(File* file);
PKSPIN PinOf(File* file);

// ---- Observations for tests -----------------------------------------------------------

// Files the clients have not closed yet, and framework objects alive, across all devices.
size_t OpenFileCount();
size_t LiveObjectCount();
// Buffers currently queued on the pin.
size_t QueuedBufferCount(PKSPIN pin);
// Buffers queued on the pin whose stream pointer the driver holds locked (a driver that
// returns from Process with a buffer still locked shows here).
size_t LockedBufferCount(PKSPIN pin);
// KsPinAttemptProcessing calls naming a pin the framework does not know (never created or
// already closed); they are recorded and otherwise ignored.
size_t AttemptProcessingOnUnknownPins();

}  // namespace hosted::ks
