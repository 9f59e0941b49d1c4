// Data range intersection: turns a client's video range that matches one of the pin's
// catalogue ranges into the concrete video info format the client creates the pin with.
#include "formats/formats.h"

// Where the client's bitmap header starts inside its range.
#define RANGE_BITMAP_OFFSET \
  ((ULONG)FIELD_OFFSET(KS_DATARANGE_VIDEO, VideoInfoHeader) + (ULONG)KS_SIZE_PREHEADER)

// The pin's intersect handler. PASSIVE_LEVEL, from the framework's data intersection; no
// locks. The client's range has passed the framework's GUID match against `descriptor_range`
// (a catalogue entry) and lies whole in the request (`FormatSize` bytes). Returns
// STATUS_SUCCESS with the format in `data` and its size in `data_size`, STATUS_BUFFER_OVERFLOW
// with only the size for a size query (buffer_size 0), STATUS_BUFFER_TOO_SMALL, STATUS_NO_MATCH
// for a range that is not this entry, or STATUS_INVALID_PARAMETER for a range whose bitmap
// header does not fit in it.
NTSTATUS NTAPI IntersectPinRange(PVOID filter, PIRP irp, PKSP_PIN pin_instance,
                           PKSDATARANGE caller_range, PKSDATARANGE descriptor_range,
                           ULONG buffer_size, PVOID data, PULONG data_size) {
  const KS_DATARANGE_VIDEO *client = (const KS_DATARANGE_VIDEO *)caller_range;
  const KS_DATARANGE_VIDEO *mine = (const KS_DATARANGE_VIDEO *)descriptor_range;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG bitmap_bytes = 0;
  ULONG required = 0;
  ULONG width = 0;
  ULONG height = 0;
  ULONGLONG row_bits = 0;
  ULONGLONG image_bytes = 0;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(caller_range != nullptr && descriptor_range != nullptr && data_size != nullptr);
  ASSERT(descriptor_range->FormatSize >= sizeof(KS_DATARANGE_VIDEO));
  (VOID)filter;
  (VOID)irp;
  (VOID)pin_instance;

  // Only a whole video range can be compared with ours.
  if (!IsEqualGUID(caller_range->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
      caller_range->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
    status = STATUS_NO_MATCH;
    goto done;
  }
  // Every catalogue entry admits one size of one standard, so equal caps tie the client to
  // exactly this entry.
  if (client->bFixedSizeSamples != mine->bFixedSizeSamples ||
      client->bTemporalCompression != mine->bTemporalCompression ||
      client->StreamDescriptionFlags != mine->StreamDescriptionFlags ||
      client->MemoryAllocationFlags != mine->MemoryAllocationFlags ||
      RtlCompareMemory(&client->ConfigCaps, &mine->ConfigCaps,
                       sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) !=
          sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) {
    status = STATUS_NO_MATCH;
    goto done;
  }
  // The bitmap header the format is built from must be a whole one and lie inside the range:
  // a shorter biSize would make the fields written below fall outside the format.
  bitmap_bytes = client->VideoInfoHeader.bmiHeader.biSize;
  if (bitmap_bytes < sizeof(KS_BITMAPINFOHEADER) ||
      bitmap_bytes > MAXULONG - RANGE_BITMAP_OFFSET ||
      RANGE_BITMAP_OFFSET + bitmap_bytes > caller_range->FormatSize) {
    status = STATUS_INVALID_PARAMETER;
    goto done;
  }
  required = FORMAT_VIDEOINFO_FIXED + bitmap_bytes;

  // Rows are padded to whole 32-bit words. A size whose image does not fit in 32 bits is no
  // size the board delivers; refusing it beats handing out a wrapped image size.
  width = (ULONG)client->VideoInfoHeader.bmiHeader.biWidth;
  height = client->VideoInfoHeader.bmiHeader.biHeight < 0
               ? 0u - (ULONG)client->VideoInfoHeader.bmiHeader.biHeight
               : (ULONG)client->VideoInfoHeader.bmiHeader.biHeight;
  row_bits = (ULONGLONG)client->VideoInfoHeader.bmiHeader.biBitCount * width + 31;
  image_bytes = (row_bits / 32) * 4 * height;
  if (client->VideoInfoHeader.bmiHeader.biWidth < 0 || height > (ULONG)MAXLONG ||
      image_bytes > MAXULONG) {
    status = STATUS_NO_MATCH;
    goto done;
  }

  if (buffer_size == 0) {
    *data_size = required;
    status = STATUS_BUFFER_OVERFLOW;
    goto done;
  }
  if (buffer_size < required) {
    status = STATUS_BUFFER_TOO_SMALL;
    goto done;
  }
  ASSERT(data != nullptr);
  *data_size = required;
  {
    PKSDATAFORMAT format = (PKSDATAFORMAT)data;
    PKS_VIDEOINFOHEADER info = &((PKS_DATAFORMAT_VIDEOINFOHEADER)data)->VideoInfoHeader;

    // Our header (the entry's GUIDs and sample size), the client's video info as it gave it.
    RtlCopyMemory(format, descriptor_range, sizeof(KSDATAFORMAT));
    format->FormatSize = required;
    RtlCopyMemory(info, &client->VideoInfoHeader, KS_SIZE_PREHEADER + bitmap_bytes);
    info->rcSource.right = (LONG)width;
    info->rcTarget.right = (LONG)width;
    info->rcSource.bottom = (LONG)height;
    info->rcTarget.bottom = (LONG)height;
    info->bmiHeader.biSizeImage = (ULONG)image_bytes;
    format->SampleSize = (ULONG)image_bytes;
  }

done:
  return status;
}
