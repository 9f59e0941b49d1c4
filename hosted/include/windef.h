// Hosted Windows base types that the streaming media records use: the fixed-width integer
// names and the rectangle and size records, with the platform's widths on x86-64.
#pragma once

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char BYTE, *PBYTE;
typedef unsigned short WORD, *PWORD;
typedef unsigned int DWORD, *PDWORD;
typedef int BOOL, WINBOOL, *PBOOL;
typedef unsigned long long DWORDLONG;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT;

#ifdef __cplusplus
}
static_assert(sizeof(RECT) == 16 && sizeof(SIZE) == 8 && sizeof(DWORD) == 4 && sizeof(WORD) == 2);
#endif
