// The driver's one view of the platform: the kernel, the streaming framework and the USB bus
// driver, included in the order the platform's headers need. This is the only place where
// the hosted build and the real kernel build may differ.
#pragma once

#if defined(__MINGW64__) || defined(_WIN64)
// The real kernel build. The kernel headers redefine two intrinsics that the compiler's own
// headers already provide unless told they exist.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <windef.h>
#ifndef _TCHAR_DEFINED
typedef WCHAR TCHAR;
#define _TCHAR_DEFINED
#endif
#include <ks.h>
#include <ksmedia.h>
#include <usb.h>
#include <usbdi.h>
extern "C" {
#include <usbdlib.h>
}
// mingw-w64's ntddk.h brings in the COM keyword macro `interface` (= struct), which the
// driver kit's does not; the driver declares no COM interfaces, and a USB driver may well
// name a variable after the interface it selects.
#undef interface
// The kernel's registry type check (wdm.h of the driver kit); mingw-w64's headers lack it.
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif
// The driver kit's RGB video subtypes (ksmedia.h) and allocator flag (ks.h), which mingw-w64's
// headers lack. The GUIDs are constants here, as libksguid has no objects for them.
#ifndef STATIC_KSDATAFORMAT_SUBTYPE_RGB24
#define STATIC_KSDATAFORMAT_SUBTYPE_RGB24 \
  0xe436eb7d, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RGB24 = {STATIC_KSDATAFORMAT_SUBTYPE_RGB24};
#endif
#ifndef STATIC_KSDATAFORMAT_SUBTYPE_RGB32
#define STATIC_KSDATAFORMAT_SUBTYPE_RGB32 \
  0xe436eb7e, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RGB32 = {STATIC_KSDATAFORMAT_SUBTYPE_RGB32};
#endif
// The driver kit's wdm.h names the AVX state and the AVX2 feature; mingw-w64's ddk headers
// lack both (its XSTATE_MASK_GSSE is spelled with a suffix GCC does not read).
#ifndef XSTATE_MASK_AVX
#define XSTATE_MASK_AVX (1ULL << 2)
#endif
#ifndef PF_AVX2_INSTRUCTIONS_AVAILABLE
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#endif
#ifndef KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY_CUSTOM_ALLOCATION
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY_CUSTOM_ALLOCATION 0x00000010
#endif
#else
// The hosted build: the same names, from the stand-ins' headers.
#include <ntddk.h>
#include <ks.h>
#include <ksmedia.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#endif
