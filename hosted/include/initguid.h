// Makes the following GUID declarations definitions, as on the platform.
#define INITGUID
#include <guiddef.h>
