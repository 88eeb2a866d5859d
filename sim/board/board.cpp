// The board description: its records and the built-in healthy board, and
// the text forms of the values a board file and the command line share.
#include "sim/board/board.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "board/setup_config.h"
#include "sim/smbios.h"

namespace boot {

std::string HexBytes(const std::vector<uint8_t> &bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

std::string FormatPciAddress16(uint16_t a) {
  return fmt::format("{:02X}:{:02X}.{:X}", a >> 8, (a >> 3) & 0x1F, a & 7);
}

std::string FormatMac(const uint8_t *mac) {
  return fmt::format("{:02X}", fmt::join(mac, mac + 6, ":"));
}

namespace {

// Digits of the number's base alone, after 0x for hex.
bool IsNumeral(std::string_view text) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return hex ? std::isxdigit((unsigned char)c) != 0 : c >= '0' && c <= '9';
  });
}

}  // namespace

std::string InBaseOf(std::string_view typed, uint64_t value) {
  bool hex = typed.size() > 1 && typed[0] == '0' && (typed[1] == 'x' || typed[1] == 'X');
  return hex ? Hex(value) : std::to_string(value);
}

bool ParseNumber(std::string_view text, uint64_t max, uint64_t &out, std::string &why) {
  uint64_t v = 0;
  bool number = host::ParseNumber(text, v);
  if (!number && !IsNumeral(text)) {
    why = Quote(text) + " is not a number";
    return false;
  }
  // A numeral the host library refuses is past 2^64-1.
  if (!number || v > max) {
    why = fmt::format("{} is out of range (at most {})", Printable(text), InBaseOf(text, max));
    return false;
  }
  out = v;
  return true;
}

unsigned ParseUnsigned(const std::string &text, unsigned max, const std::string &what) {
  uint64_t v;
  std::string why;
  if (!ParseNumber(text, max, v, why)) throw BoardError(what + ": " + why);
  return (unsigned)v;
}

namespace {

// Two hex digits, as in a MAC address or a byte list.
std::optional<uint8_t> HexByte(std::string_view two) {
  uint64_t v;
  std::string why;
  if (two.size() != 2 || !ParseNumber("0x" + std::string(two), 0xFF, v, why)) return std::nullopt;
  return (uint8_t)v;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string &text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits += c;
  if (digits.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto b = HexByte(std::string_view(digits).substr(i, 2));
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

std::array<uint8_t, 6> ParseMac(const std::string &text, const std::string &what) {
  std::array<uint8_t, 6> mac{};
  bool ok = text.size() == 17;
  for (unsigned n = 0; ok && n < 6; n++) {
    if (n && text[3 * n - 1] != ':' && text[3 * n - 1] != '-') ok = false;
    auto b = HexByte(std::string_view(text).substr(3 * n, 2));
    if (b) mac[n] = *b;
    else ok = false;
  }
  if (!ok)
    throw BoardError((what.empty() ? "" : what + ": ") + Quote(text) +
                     " is not a MAC address (six hex bytes, 00:11:22:33:44:55)");
  return mac;
}

uint16_t ParseLanModel(const std::string &text, const std::string &what) {
  // A model is named by its device ID (vendor 0x8086); IDs the driver does not
  // support stand for some other controller in that slot.
  std::string_view t = text;
  if (t.substr(0, 5) == "8086:") t.remove_prefix(5);
  if (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X") t.remove_prefix(2);
  uint64_t v;
  std::string why;
  if (t.empty() || t.size() > 4 || !ParseNumber("0x" + std::string(t), 0xFFFF, v, why))
    throw BoardError((what.empty() ? "" : what + ": ") + Quote(text) + " is not a device ID (e.g. 0D4C, 15F2, 15F3)");
  return (uint16_t)v;
}

const std::vector<std::string> kVariantChoices = {kVariantNames[0], kVariantNames[1], "MT-7H", "LV-2", "0", "1"};

unsigned ParseVariant(const std::string &text) {
  if (text == kVariantNames[0] || text == "MT-7H" || text == "0") return 0;
  if (text == kVariantNames[1] || text == "LV-2" || text == "1") return 1;
  std::string all;
  for (auto &n : kVariantChoices) all += (all.empty() ? "" : ", ") + n;
  throw BoardError(Quote(text) + " is not one of " + all);
}

uint16_t ParsePch(const std::string &text) {
  if (text == "H") return kLpcDeviceIdH;
  if (text == "LP") return kLpcDeviceIdLp;
  uint64_t v;
  std::string why;
  if (!ParseNumber(text, 0xFFFF, v, why)) throw BoardError(why + " (H, LP or an LPC device ID)");
  return (uint16_t)v;
}

const std::vector<std::string> kRootPortChoices = {"device", "bridge", "nothing", "absent"};

RootPortState ParseRootPort(const std::string &text) {
  if (text == "device") return RootPortState::Device;
  if (text == "bridge") return RootPortState::BridgeOnly;
  if (text == "nothing") return RootPortState::Empty;
  if (text == "absent") return RootPortState::Absent;
  throw BoardError(Quote(text) + " is not device, bridge, nothing or absent");
}

const char *RootPortName(RootPortState s) {
  switch (s) {
    case RootPortState::Absent: return "absent";
    case RootPortState::Empty: return "nothing";
    case RootPortState::BridgeOnly: return "bridge";
    case RootPortState::Device: return "device";
  }
  return "?";
}

std::optional<std::pair<uint8_t, uint8_t>> ParseBuses(const std::string &text) {
  if (text == "none") return std::nullopt;
  auto comma = text.find(',');
  if (comma == std::string::npos) throw BoardError(Quote(text) + " is not SECONDARY,SUBORDINATE or none");
  unsigned secondary = ParseUnsigned(text.substr(0, comma), 0xFF, "secondary bus");
  unsigned subordinate = ParseUnsigned(text.substr(comma + 1), 0xFF, "subordinate bus");
  return std::pair<uint8_t, uint8_t>{(uint8_t)secondary, (uint8_t)subordinate};
}

namespace {

SmbiosRecord Record(uint8_t type, uint16_t handle, std::map<unsigned, uint8_t> fields,
                    unsigned length, std::vector<std::string> strings) {
  SmbiosRecord r{type, handle, std::vector<uint8_t>(length - 4, 0), std::move(strings)};
  for (auto &[off, v] : fields) r.fields[off - 4] = v;
  return r;
}

}  // namespace

std::vector<uint8_t> SmbiosRecord::Bytes() const {
  std::vector<uint8_t> head{type, (uint8_t)(4 + fields.size()), (uint8_t)handle,
                            (uint8_t)(handle >> 8)};
  for (uint8_t b : fields) head.push_back(b);
  return sim::SmbiosRecordBytes(head.data(), head.size(), strings);
}

std::optional<std::string> SmbiosRecord::StringAt(unsigned offset) const {
  if (offset < 4 || offset - 4 >= fields.size()) return std::nullopt;
  unsigned n = fields[offset - 4];
  if (n == 0 || n > strings.size()) return std::nullopt;
  return strings[n - 1];
}

GpioPad Board::Pad(unsigned n) const {
  auto it = pads.find(n);
  return it == pads.end() ? GpioPad{} : it->second;
}

std::optional<unsigned> Board::StrapVariant() const {
  unsigned a = Pad(0).input, b = Pad(1).input;
  if (a != b) return std::nullopt;
  return a;
}

Board DefaultBoard() {
  Board b;
  b.superIo = {{0x30, 0x01}, {0xF0, 0x0C}, {0xF1, 0x00}, {0xF4, 0x08}};
  Board::Setup setup;
  setup.data.assign(SETUP_CONFIG_SIZE, 0);
  setup.data[SETUP_SUPER_IO_OPTION] = 1;
  setup.data[SETUP_ROOT_PORT_DEVICE_OPTION] = 1;
  setup.data[SETUP_SWAP_OPTION_A] = 1;
  setup.data[SETUP_SWAP_OPTION_B] = 2;
  b.setup = setup;

  // System and baseboard carry the default variant's model; the onboard-device
  // and port records cover both variants until the driver prunes them.
  b.smbios = {
      Record(1, 0x0001, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {24, 6}, {25, 5}, {26, 6}}, 0x1B,
             {"Board Maker", "RQ40MT-7H", "1.0", "SN-0001", "SKU-1", "Desktop"}),
      Record(2, 0x0002, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {9, 1}, {13, 0x0A}}, 0x0F,
             {"Board Maker", "RQ40MT-7H", "1.0", "BSN-0001"}),
      Record(8, 0x0800, {{4, 1}, {5, 0x12}, {6, 2}, {7, 0x12}, {8, 0x10}}, 9, {"J1", "USB 1"}),
      Record(8, 0x0801, {{4, 1}, {5, 0x12}, {6, 2}, {7, 0x12}, {8, 0x10}}, 9, {"J2", "USB 2"}),
      Record(8, 0x0802, {{4, 1}, {5, 0x08}, {6, 2}, {7, 0x08}, {8, 0x09}}, 9, {"J3", "COM 1 (RQ40MT-7H)"}),
      Record(8, 0x0803, {{4, 1}, {5, 0x00}, {6, 2}, {7, 0x0B}, {8, 0x1F}}, 9, {"J4", "Network"}),
      Record(41, 0x0400, {{4, 1}, {5, 0x83}, {6, 1}, {9, 0}, {10, 0x10}}, 0x0B, {"Video (RQ40MT-7H)"}),
      Record(41, 0x0401, {{4, 1}, {5, 0x85}, {6, 1}, {9, 0}, {10, 0xFE}}, 0x0B, {"Onboard LAN"}),
      Record(41, 0x0402, {{4, 1}, {5, 0x89}, {6, 1}, {9, 0}, {10, 0xB8}}, 0x0B, {"SATA (RQ40MT-7H)"}),
      Record(41, 0x0403, {{4, 1}, {5, 0x89}, {6, 2}, {9, 0}, {10, 0xB8}}, 0x0B, {"SATA (RQ40LV-2)"}),
  };

  LanController lan1;
  lan1.deviceId = 0x0D4C;
  lan1.mac = {0x00, 0x1B, 0x21, 0x4A, 0x10, 0x01};
  lan1.bar0 = 0xA0400000;
  b.lan1 = lan1;
  LanController lan2;
  lan2.deviceId = 0x15F3;
  lan2.mac = {0x00, 0x1B, 0x21, 0x4A, 0x10, 0x02};
  lan2.bar0 = 0xA0500000;
  b.lan2 = lan2;

  b.platformFlags = std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
  return b;
}

}  // namespace boot
