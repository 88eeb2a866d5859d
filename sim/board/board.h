// Description of a simulated board: everything the boot program needs to build
// the same hardware, variables and firmware tables in the 32-bit PEI process
// and in the 64-bit DXE process. Read from and written as JSON (format in
// docs/board-format.md): the model and its values' text forms are in
// board.cpp, JSON in board_json.cpp, the checks of a whole board in
// board_check.cpp, reading a board file in board_file.cpp.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpio/pch_series.h"
#include "host/file_io.h"
#include "host/hex.h"

namespace boot {

// Bad input: a board file or option that cannot describe a board. The message
// names the problem; the program prints it and exits non-zero. One that is
// about a field of the description also says which (its path in the JSON
// form, "root_port.buses", "" for the whole board) and what is wrong with it
// apart from the path, with the other fields the check weighed it against,
// so that the boot program can name the option or the board file each came
// from.
struct BoardError : std::runtime_error {
  explicit BoardError(const std::string &message) : std::runtime_error(message), text(message) {}
  // what() is "board.FIELD: TEXT", or "board: TEXT" for the whole board.
  BoardError(const std::string &field, const std::string &text, std::vector<std::string> also)
      : std::runtime_error((field.empty() ? "board" : "board." + field) + ": " + text),
        field(field), text(text), also(std::move(also)), fieldError(true) {}
  std::string field, text;
  std::vector<std::string> also;
  bool fieldError = false;
};
// A BoardError about a field.
inline BoardError FieldError(const std::string &field, const std::string &text, std::vector<std::string> also = {}) {
  return BoardError(field, text, std::move(also));
}

// A number in the base the user wrote `typed` in: hexadecimal after 0x,
// else decimal (a limit beside a value reads in the value's own base).
std::string InBaseOf(std::string_view typed, uint64_t value);

// The boot could not be carried out (a process or module failed to start);
// distinct from what the modules did, which the report shows.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Model strings of the two variants; the strap pads read 0 on the first.
inline constexpr const char *kVariantNames[2] = {"RQ40MT-7H", "RQ40LV-2"};
// Number of pads in the strap group: row 15 of the H table, and of the LP table.
constexpr unsigned kStrapGroupPads = 12;
constexpr unsigned kStrapGroupPadsLp = 10;

constexpr uint16_t kLpcDeviceIdH = PCH_LPC_DEVICE_ID_H;
constexpr uint16_t kLpcDeviceIdLp = PCH_LPC_DEVICE_ID_LP;
// The series an LPC device ID names, whatever its SKU and stepping bits.
constexpr bool IsHSeries(uint16_t lpcDeviceId) {
  return (lpcDeviceId & PCH_LPC_DEVICE_ID_MASK) == PCH_LPC_DEVICE_ID_H;
}
constexpr bool IsLpSeries(uint16_t lpcDeviceId) {
  return (lpcDeviceId & PCH_LPC_DEVICE_ID_MASK) == PCH_LPC_DEVICE_ID_LP;
}

// The group of both strap pads; BoardInitPei reads pad 0, BoardInitDxe pad 1
// (GPIO_STRAP_PAD in gpio/gpio_instance.h, one value per module).
constexpr uint32_t kStrapGroup = VARIANT_STRAP_GROUP;
constexpr unsigned kPeiStrapPad = 0, kDxeStrapPad = 1;

// A pad of the strap group 0x080F: pad 0 is the PEI strap, pad 1 the DXE strap.
struct GpioPad {
  unsigned owner = 0;  // 0 = host
  unsigned input = 0;  // input level
  bool cfgLock = false;
  bool outputLock = false;
  bool operator==(const GpioPad &) const = default;
};

struct SmbiosRecord {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::vector<uint8_t> fields;  // formatted area after the 4-byte header
  std::vector<std::string> strings;
  std::vector<uint8_t> Bytes() const;  // the whole structure, strings and terminator included
  // String number at byte 5 (type 1 Product Name, type 2 Product), resolved.
  std::optional<std::string> StringAt(unsigned offset) const;
};

// Size of an Ethernet controller's register window at BAR0.
constexpr uint32_t kLanBarSize = 0x20000;

struct LanController {
  uint16_t deviceId = 0x0D4C;  // vendor 0x8086
  std::array<uint8_t, 6> mac{};
  uint32_t bar0 = 0;
  uint8_t command = 0x00;  // command register's low byte before the boot
};

// 16-bit PCI address form: bus << 8 | device << 3 | function.
constexpr uint16_t PciAddress16(unsigned bus, unsigned device, unsigned function) {
  return (uint16_t)(bus << 8 | device << 3 | function);
}
std::string FormatPciAddress16(uint16_t a);

enum class RootPortState { Absent, Empty, BridgeOnly, Device };

struct RootPort {
  RootPortState state = RootPortState::Device;
  // Bus numbers already assigned to 00:1C.6 before the boot; empty = register 0x18 is 0.
  std::optional<std::pair<uint8_t, uint8_t>> buses;  // secondary, subordinate
  uint16_t deviceVendor = 0x144D, deviceId = 0xA808;
};

// Devices that misbehave. Both processes build them the same way, so the PEI
// phase and the DXE phase meet the same faults.
enum class SidebandFault { None, Absent, Busy, BusyAfterStart, ErrorCompletion };
enum class PmTimerFault { None, Stuck, Absent };
struct DeviceFaults {
  SidebandFault sideband = SidebandFault::None;
  PmTimerFault pmTimer = PmTimerFault::None;
  bool gpioRegistersAllOnes = false;  // the PCH's private configuration space does not decode
  bool lanRegistersAllOnes = false;   // both LAN controllers' register windows read all ones
  bool operator==(const DeviceFaults &) const = default;
};

struct Board {
  std::string name = "default";
  uint16_t lpcDeviceId = kLpcDeviceIdH;
  std::map<unsigned, GpioPad> pads;  // pads not listed: host-owned, low, unlocked
  std::map<uint8_t, uint8_t> superIo;  // logical device 8 registers before the boot

  struct Setup {
    uint32_t attributes = 7;
    std::vector<uint8_t> data;
  };
  std::optional<Setup> setup;  // empty: no Setup variable

  std::vector<SmbiosRecord> smbios;
  std::optional<LanController> lan1, lan2;
  uint16_t lan1Address = PciAddress16(0, 0x1F, 6);
  uint16_t lan2Bridge = PciAddress16(0, 0x1C, 0);
  uint8_t lan2Bus = 1;
  std::optional<uint32_t> pcd484, pcd485;  // default: the two addresses above
  RootPort rootPort;
  std::optional<std::vector<uint8_t>> platformFlags;  // empty: protocol not installed
  bool platformFlagsRecord = true;  // false: the protocol's Record pointer is NULL

  struct Producers {
    bool smbios = true, smbiosEdit = true, pcd = true, platformFlags = true, setupItem = true;
  } producers;
  bool skipHob = false;
  bool dxeInterrupts = true;  // the interrupt flag as the DXE phase starts
  unsigned pmTicksPerRead = 4;
  DeviceFaults faults;
  unsigned boots = 1;

  GpioPad Pad(unsigned n) const;
  uint32_t Pcd484() const { return pcd484.value_or(lan1Address); }
  uint32_t Pcd485() const { return pcd485.value_or(lan2Bridge); }
  // Variant the strap pads name, when both agree.
  std::optional<unsigned> StrapVariant() const;
};

// The healthy board the program boots without arguments.
Board DefaultBoard();

// Reads a board description as a patch over base, by the merge rules of
// docs/board-format.md: objects merge field by field, null removes,
// other values replace. Throws BoardError naming the field for unknown
// fields, bad values and contradictions within the patch.
Board BoardFromJson(const nlohmann::json &j, Board base = DefaultBoard());
// The complete description: read over the built-in board, it gives b again.
nlohmann::json BoardToJson(const Board &b);
// Checks the whole board for contradictions; throws BoardError.
void ValidateBoard(const Board &b);
// Throws BoardError (device_faults.sideband) for a valid board the host
// builds cannot boot in reasonable time.
void CheckHostBuildLimit(const Board &b);

// nlohmann's conversions: to_json is BoardToJson; from_json reads over the built-in board.
void to_json(nlohmann::json &j, const Board &b);
void from_json(const nlohmann::json &j, Board &b);

// Limits of a board file: any board fits well within them.
constexpr size_t kMaxBoardFileBytes = 4 << 20;
constexpr unsigned kMaxBoardNesting = 8;

// A board file's text as JSON: one document and nothing after it (no NUL
// byte anywhere), valid UTF-8, each key at most once in its object, nested at
// most kMaxBoardNesting deep. Throws BoardError starting with source.
nlohmann::json ParseBoardText(std::string_view text, const std::string &source);
// Whether a description in the JSON form gives the field (a path such as
// "gpio_pads.11.input") or a value around it; keys that are numbers match
// however they are written ("0x0B" is pad 11), and a variant gives the strap pads.
bool JsonGives(const nlohmann::json &description, const std::string &field);

// Reads the board file at path (a regular file of at most kMaxBoardFileBytes)
// over base; with `text`, its JSON too. Throws BoardError naming the file.
Board LoadBoardFile(const std::string &path, const Board &base, nlohmann::json *text = nullptr);

// Helpers shared with the command line. Numbers are decimal or hex with 0x.
// ParseNumber sets why to a phrase quoting text, e.g. "'abc' is not a number"
// or "'0x80' is out of range (at most 0x7F)", the limit in text's base.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t &out, std::string &why);
unsigned ParseUnsigned(const std::string &text, unsigned max, const std::string &what);

// The values a board file and the options write alike: each parser takes
// every spelling either one accepts and throws BoardError with the text
// alone ("'LV-3' is not one of ..."), for the caller to name the field or option.
// A variant by its model string, its short name (MT-7H, LV-2) or strap level (0, 1).
unsigned ParseVariant(const std::string &text);
extern const std::vector<std::string> kVariantChoices;
// H, LP or an LPC device ID.
uint16_t ParsePch(const std::string &text);
// What sits behind root port 00:1C.6: device, bridge, nothing, or absent (no root port).
RootPortState ParseRootPort(const std::string &text);
const char *RootPortName(RootPortState state);
extern const std::vector<std::string> kRootPortChoices;
// Bus numbers of the root port: "SECONDARY,SUBORDINATE", or "none".
std::optional<std::pair<uint8_t, uint8_t>> ParseBuses(const std::string &text);

// Ranges every board keeps.
constexpr unsigned kMaxBoots = 100;
constexpr unsigned kMaxPmTicksPerRead = 4096;
std::array<uint8_t, 6> ParseMac(const std::string &text, const std::string &what);
std::string FormatMac(const uint8_t *mac);
uint16_t ParseLanModel(const std::string &text, const std::string &what);
using host::Hex;
std::string HexBytes(const std::vector<uint8_t> &bytes);
// Hex bytes separated by spaces or colons ("01 FF", "01:FF", "01FF"); nothing for other text.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string &text);

// Text in messages, as the host library writes it: Quote for a value the
// user typed, Printable for a whole message (UTF-8 kept).
using host::IsUtf8;
using host::Printable;
using host::Quote;

}  // namespace boot
