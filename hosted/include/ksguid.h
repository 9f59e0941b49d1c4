// Included before <ks.h> and <ksmedia.h> in the one translation unit that instantiates the
// streaming GUIDs: every DEFINE_GUIDSTRUCT that follows defines its GUID from its STATIC_
// values instead of only declaring it. Definitions are weak, so several units may do so.
#define INITGUID
#include <guiddef.h>

#ifdef DEFINE_GUIDEX
#undef DEFINE_GUIDEX
#endif
#define DEFINE_GUIDEX(name) EXTERN_C const GUID DECLSPEC_SELECTANY name = {STATICGUIDOF(name)}
#ifndef STATICGUIDOF
#define STATICGUIDOF(guid) STATIC_##guid
#endif
