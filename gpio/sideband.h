// Messages on the PCH sideband network through the bridge at 00:1F.1. Some
// registers, the GPIO lock registers among them, take writes only this way.
#pragma once
#include "board/pci_address.h"
#include "uefi/base.h"

constexpr UINT32 SB_BUS = 0;
constexpr UINT32 SB_DEVICE = 31;
constexpr UINT32 SB_FUNCTION = 1;

constexpr UINT64 SB_VENDOR_ID_REG = PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0x00);
constexpr UINT64 SB_ADDRESS_REG = PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0xD0);
constexpr UINT64 SB_DATA_REG = PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0xD4);
constexpr UINT64 SB_STATUS_REG = PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0xD8);
constexpr UINT64 SB_ROUTING_REG = PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0xDA);
constexpr UINT64 SB_ADDRESS_HIGH_REG = PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0xDC);

constexpr UINT16 SB_VENDOR_ID_ABSENT = 0xFFFF;

// SB_ADDRESS_REG: destination port in bits 24-31, offset bits 0-15 below.
constexpr UINT32 SB_ADDRESS_PORT_SHIFT = 24;
constexpr UINT64 SB_ADDRESS_OFFSET_LOW_MASK = 0xFFFF;
constexpr UINT32 SB_ADDRESS_HIGH_SHIFT = 16;

// SB_STATUS_REG: busy/start, completion status, opcode.
constexpr UINT16 SB_STATUS_BUSY = 1u << 0;
constexpr UINT16 SB_STATUS_START = 1u << 0;
constexpr UINT16 SB_STATUS_COMPLETION_SHIFT = 1;
constexpr UINT16 SB_STATUS_COMPLETION_MASK = 0x3;
// Bits 0-6 are kept when the opcode is placed; bit 7 is cleared.
constexpr UINT16 SB_STATUS_KEEP_MASK = 0x007F;
constexpr UINT16 SB_STATUS_OPCODE_SHIFT = 8;

// All four byte lanes of the data enabled, every other routing field 0.
constexpr UINT16 SB_ROUTING_ALL_BYTES = 0xF000;

// The only opcode this system sends: a write to a GPIO lock register.
constexpr INT32 SB_OPCODE_LOCK_WRITE = 0x13;

// Completion status of a finished message (bits 1-2 of SB_STATUS_REG).
constexpr UINT8 SB_COMPLETION_SUCCESS = 0;
constexpr UINT8 SB_COMPLETION_NO_RESPONSE = 2;
// Stored in the response once the bridge was found idle, until the message completes.
constexpr UINT8 SB_RESPONSE_NONE = 4;

// Most reads of SB_STATUS_REG in one wait; a bound, not a time.
constexpr UINT32 SB_POLL_LIMIT = 0x0FFFFFFF;

EFI_STATUS SendSidebandMessage(UINT8 PortId, UINT64 Offset, INT32 Opcode, UINT32 *Data,
                               UINT8 *Response);
