// ONBOARD_LAN_MAC_PROTOCOL: other DXE drivers read the MAC addresses of the
// board's two onboard Ethernet controllers through it.
#pragma once
#include "board/guids.h"
#include "uefi/base.h"

// A list in caller memory, byte-packed: a count, then 6-byte addresses, byte 0
// of each address first.
struct LAN_MAC_LIST {
  UINT8 Count;
  UINT8 Address[1][6];
};
static_assert(sizeof(LAN_MAC_LIST) == 7 && alignof(LAN_MAC_LIST) == 1);

// The first controller's list starts at this byte of the caller's first buffer.
constexpr UINTN ONBOARD_LAN_MAC_BUFFER1_LIST = 3;

// Callers may pass arguments; none of them is read.
typedef BOOLEAN(EFIAPI *ONBOARD_LAN_MAC_FALSE)();
typedef EFI_STATUS(EFIAPI *ONBOARD_LAN_MAC_GET)(UINT8 *Buffer1, LAN_MAC_LIST *List2);

struct ONBOARD_LAN_MAC_PROTOCOL {
  ONBOARD_LAN_MAC_FALSE Query0;
  VOID *Reserved1;
  ONBOARD_LAN_MAC_GET GetMacAddresses;
  ONBOARD_LAN_MAC_FALSE Query3;
};

#if defined(__x86_64__)
static_assert(sizeof(ONBOARD_LAN_MAC_PROTOCOL) == 32);
static_assert(__builtin_offsetof(ONBOARD_LAN_MAC_PROTOCOL, Reserved1) == 8);
static_assert(__builtin_offsetof(ONBOARD_LAN_MAC_PROTOCOL, GetMacAddresses) == 16);
static_assert(__builtin_offsetof(ONBOARD_LAN_MAC_PROTOCOL, Query3) == 24);
#endif
