// The platform's "Setup" variable as this board's modules see it.
#pragma once
#include "uefi/base.h"

inline constexpr EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// The variable is always read whole into a buffer of this size.
constexpr UINTN SETUP_CONFIG_SIZE = 0x1292;

// Byte offsets of the options the modules use.
constexpr UINTN SETUP_SUPER_IO_OPTION = 0x11;
constexpr UINTN SETUP_ROOT_PORT_DEVICE_OPTION = 0x124F;
constexpr UINTN SETUP_SWAP_OPTION_A = 0xB9A;
constexpr UINTN SETUP_SWAP_OPTION_B = 0xD32;

struct SetupConfig {
  UINT8 Bytes[SETUP_CONFIG_SIZE];
};
static_assert(sizeof(SetupConfig) == 4754);

// UTF-16 "Setup", the variable's name.
inline constexpr CHAR16 kSetupVariableName[] = u"Setup";
