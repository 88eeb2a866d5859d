// PLATFORM_FLAGS_PROTOCOL: the platform's byte record of feature flags. Only
// the first member, the record's address, is used by this board.
#pragma once
#include "board/guids.h"
#include "uefi/base.h"

struct PLATFORM_FLAGS_PROTOCOL {
  UINT8 *Record;
};

#if defined(__x86_64__)
static_assert(sizeof(PLATFORM_FLAGS_PROTOCOL) == 8);
#endif
