// Super I/O logical device 8 set-up from the Setup option.
#pragma once
#include "uefi/pei.h"

constexpr UINT16 SIO_INDEX_PORT = 0x2E;
constexpr UINT16 SIO_DATA_PORT = 0x2F;
constexpr UINT8 SIO_ENTER_KEY = 0x87;
constexpr UINT8 SIO_EXIT_KEY = 0xAA;
constexpr UINT8 SIO_LDN_SELECT_REG = 0x07;
constexpr UINT8 SIO_LDN = 0x08;

constexpr UINT8 SIO_REG_30 = 0x30;
constexpr UINT8 SIO_REG_F0 = 0xF0;
constexpr UINT8 SIO_REG_F1 = 0xF1;
constexpr UINT8 SIO_REG_F4 = 0xF4;
constexpr UINT8 SIO_REG_30_BIT7 = 0x80;
constexpr UINT8 SIO_REG_BIT3 = 0x08;

EFI_STATUS ConfigureSuperIoFromSetup(const EFI_PEI_SERVICES **PeiServices);
