#include "tools/boot/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "board/setup_config.h"

namespace boot {

namespace {

struct Raw {
  std::string boardFile;
  std::string variant, pch;
  std::vector<std::string> padOwner, padInput, cfgLock, outputLock;
  std::vector<std::string> setupBytes;
  std::string setupSize, setupAttributes;
  bool noSetup = false;
  std::string product, type1Product, type2Product;
  std::vector<std::string> dropTypes;
  std::string lan1, lan2, lan1Mac, lan2Mac;
  std::string rootPort, rootPortBuses;
  std::string flags;
  std::vector<std::string> noProducer;
  bool skipHob = false;
  std::string boots;
};

std::pair<std::string, std::string> SplitPair(const std::string &text, const std::string &option) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
    throw BoardError(option + ": '" + text + "' is not of the form KEY=VALUE");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

std::vector<unsigned> PadList(const std::vector<std::string> &items, const std::string &option) {
  std::vector<unsigned> out;
  for (auto &item : items) {
    std::stringstream ss(item);
    std::string part;
    while (std::getline(ss, part, ',')) {
      unsigned pad = ParseUnsigned(part, 0xFFFF, option);
      if (pad >= kStrapGroupPads)
        throw BoardError(option + ": pad " + part + " is out of range (the group has pads 0-" +
                         std::to_string(kStrapGroupPads - 1) + ")");
      out.push_back(pad);
    }
  }
  return out;
}

unsigned VariantStrap(const std::string &text) {
  if (text == kVariantNames[0] || text == "MT-7H" || text == "0") return 0;
  if (text == kVariantNames[1] || text == "LV-2" || text == "1") return 1;
  throw BoardError("--variant: '" + text + "' is not RQ40MT-7H (strap 0) or RQ40LV-2 (strap 1)");
}

void SetProduct(Board &b, uint8_t type, const std::string &text, const std::string &option) {
  if (text.empty()) throw BoardError(option + ": an SMBIOS string cannot be empty");
  for (auto &r : b.smbios) {
    if (r.type != type) continue;
    unsigned n = r.fields.size() > 1 ? r.fields[1] : 0;
    if (n == 0 || n > r.strings.size())
      throw BoardError(option + ": the first type " + std::to_string(type) + " record (handle " +
                       Hex(r.handle, 4) + ") has no product string to set");
    r.strings[n - 1] = text;
    return;
  }
  throw BoardError(option + ": the board has no type " + std::to_string(type) + " record");
}

void SetLan(std::optional<LanController> &lan, const std::string &model, const std::string &option,
            uint32_t defaultBar) {
  if (model.empty()) return;
  if (model == "none") {
    lan.reset();
    return;
  }
  if (!lan) {
    lan = LanController{};
    lan->bar0 = defaultBar;
  }
  lan->deviceId = ParseLanModel(model, option);
}

void Apply(const Raw &o, Board &b) {
  if (!o.pch.empty()) {
    if (o.pch == "H") b.lpcDeviceId = kLpcDeviceIdH;
    else if (o.pch == "LP") b.lpcDeviceId = kLpcDeviceIdLp;
    else b.lpcDeviceId = (uint16_t)ParseUnsigned(o.pch, 0xFFFF, "--pch");
  }

  std::map<unsigned, unsigned> inputs;
  for (auto &item : o.padInput) {
    auto [k, v] = SplitPair(item, "--pad-input");
    unsigned pad = PadList({k}, "--pad-input").front();
    inputs[pad] = ParseUnsigned(v, 1, "--pad-input");
  }
  if (!o.variant.empty()) {
    unsigned strap = VariantStrap(o.variant);
    for (unsigned pad : {0u, 1u}) {
      if (inputs.count(pad) && inputs[pad] != strap)
        throw BoardError("--variant " + o.variant + " needs strap pad " + std::to_string(pad) +
                         " at " + std::to_string(strap) + ", but --pad-input sets it to " +
                         std::to_string(inputs[pad]));
      inputs[pad] = strap;
    }
  }
  for (auto &[pad, level] : inputs) {
    GpioPad p = b.Pad(pad);
    p.input = level;
    b.pads[pad] = p;
  }
  for (auto &item : o.padOwner) {
    auto [k, v] = SplitPair(item, "--pad-owner");
    unsigned pad = PadList({k}, "--pad-owner").front();
    GpioPad p = b.Pad(pad);
    p.owner = ParseUnsigned(v, 3, "--pad-owner");
    b.pads[pad] = p;
  }
  for (unsigned pad : PadList(o.cfgLock, "--cfg-lock")) {
    GpioPad p = b.Pad(pad);
    p.cfgLock = true;
    b.pads[pad] = p;
  }
  for (unsigned pad : PadList(o.outputLock, "--output-lock")) {
    GpioPad p = b.Pad(pad);
    p.outputLock = true;
    b.pads[pad] = p;
  }

  if (o.noSetup) {
    b.setup.reset();
  } else if (!o.setupSize.empty() || !o.setupAttributes.empty() || !o.setupBytes.empty()) {
    Board::Setup s = b.setup.value_or(Board::Setup{7, std::vector<uint8_t>(SETUP_CONFIG_SIZE, 0)});
    if (!o.setupSize.empty()) {
      unsigned size = ParseUnsigned(o.setupSize, 0x10000, "--setup-size");
      if (size == 0) throw BoardError("--setup-size: a variable holds at least one byte");
      s.data.resize(size);
    }
    if (!o.setupAttributes.empty()) {
      s.attributes = ParseUnsigned(o.setupAttributes, 0x7F, "--setup-attributes");
      if (s.attributes == 0) throw BoardError("--setup-attributes: 0 would delete the variable");
    }
    for (auto &item : o.setupBytes) {
      auto [k, v] = SplitPair(item, "--setup");
      unsigned off = ParseUnsigned(k, 0xFFFF, "--setup offset");
      if (off >= s.data.size())
        throw BoardError("--setup: offset " + k + " is beyond the variable's size " + Hex(s.data.size()));
      s.data[off] = (uint8_t)ParseUnsigned(v, 0xFF, "--setup value");
    }
    b.setup = s;
  }

  for (auto &t : o.dropTypes) {
    unsigned type = ParseUnsigned(t, 0xFF, "--drop-smbios-type");
    std::erase_if(b.smbios, [&](const SmbiosRecord &r) { return r.type == type; });
  }
  if (!o.product.empty()) {
    SetProduct(b, 1, o.product, "--product");
    SetProduct(b, 2, o.product, "--product");
  }
  if (!o.type1Product.empty()) SetProduct(b, 1, o.type1Product, "--type1-product");
  if (!o.type2Product.empty()) SetProduct(b, 2, o.type2Product, "--type2-product");

  SetLan(b.lan1, o.lan1, "--lan1", 0xA0400000);
  SetLan(b.lan2, o.lan2, "--lan2", 0xA0500000);
  if (!o.lan1Mac.empty()) {
    if (!b.lan1) throw BoardError("--lan1-mac: the board has no first LAN controller");
    b.lan1->mac = ParseMac(o.lan1Mac, "--lan1-mac");
  }
  if (!o.lan2Mac.empty()) {
    if (!b.lan2) throw BoardError("--lan2-mac: the board has no second LAN controller");
    b.lan2->mac = ParseMac(o.lan2Mac, "--lan2-mac");
  }

  if (!o.rootPort.empty()) {
    if (o.rootPort == "device") b.rootPort.state = RootPortState::Device;
    else if (o.rootPort == "bridge") b.rootPort.state = RootPortState::BridgeOnly;
    else if (o.rootPort == "nothing") b.rootPort.state = RootPortState::Empty;
    else if (o.rootPort == "absent") b.rootPort.state = RootPortState::Absent;
    else throw BoardError("--root-port: '" + o.rootPort + "' is not device, bridge, nothing or absent");
  }
  if (!o.rootPortBuses.empty()) {
    if (b.rootPort.state == RootPortState::Absent)
      throw BoardError("--root-port-buses: the board has no root port 00:1C.6");
    if (o.rootPortBuses == "none") {
      b.rootPort.buses.reset();
    } else {
      auto comma = o.rootPortBuses.find(',');
      if (comma == std::string::npos)
        throw BoardError("--root-port-buses: '" + o.rootPortBuses + "' is not SECONDARY,SUBORDINATE or none");
      b.rootPort.buses = {{(uint8_t)ParseUnsigned(o.rootPortBuses.substr(0, comma), 0xFF, "--root-port-buses"),
                           (uint8_t)ParseUnsigned(o.rootPortBuses.substr(comma + 1), 0xFF, "--root-port-buses")}};
    }
  }

  if (!o.flags.empty()) {
    if (o.flags == "none") {
      b.platformFlags.reset();
    } else {
      std::vector<uint8_t> bytes;
      std::string digits;
      for (char c : o.flags)
        if (c != ' ' && c != ':') digits += c;
      if (digits.size() % 2) throw BoardError("--flags: '" + o.flags + "' is not a list of hex bytes");
      for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back((uint8_t)ParseUnsigned("0x" + digits.substr(i, 2), 0xFF, "--flags"));
      b.platformFlags = bytes;
    }
  }
  for (auto &p : o.noProducer) {
    if (p == "smbios") b.producers.smbios = false;
    else if (p == "smbios-edit") b.producers.smbiosEdit = false;
    else if (p == "pcd") b.producers.pcd = false;
    else if (p == "platform-flags") b.producers.platformFlags = false;
    else if (p == "setup-item") b.producers.setupItem = false;
    else throw BoardError("--no-producer: '" + p + "' is not smbios, smbios-edit, pcd, platform-flags or setup-item");
  }
  if (o.skipHob) b.skipHob = true;
  if (!o.boots.empty()) b.boots = ParseUnsigned(o.boots, 0xFFFF, "--boots");
}

Board LoadBoardFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw BoardError(path + ": cannot open the board file");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error &e) {
    std::string what = e.what();
    // nlohmann's message carries its own prefix; keep the part that says where.
    auto at = what.find("parse error");
    throw BoardError(path + ": not valid JSON: " + (at == std::string::npos ? what : what.substr(at)));
  }
  try {
    return BoardFromJson(j);
  } catch (const BoardError &e) {
    throw BoardError(path + ": " + e.what());
  }
}

}  // namespace

std::optional<int> ParseOptions(int argc, char **argv, Options &out) {
  CLI::App app{"Boots the simulated board with BoardInitPei, BoardInitDxe and SetupItemDxe and "
               "reports what the modules did.",
               "simboot"};
  app.footer(
      "Without options the built-in healthy board boots once. A board file (JSON, format in "
      "tools/boot/BOARD_FORMAT.md) changes the fields it names; options then change the result.\n"
      "Exit status: 0 booted without failures, 1 booted and the report lists failures, "
      "2 bad input, 3 the boot could not be carried out.");
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return std::string("simboot: ") + e.what() + " (simboot --help lists the options)\n";
  });
  Raw o;
  app.add_option("--board", o.boardFile, "Board description file (JSON)");
  app.add_option("--variant", o.variant, "Board variant: RQ40MT-7H (strap pads low) or RQ40LV-2 (high)");
  app.add_option("--pch", o.pch, "PCH: H, LP, or an LPC device ID such as 0x4385");
  app.add_option("--pad-owner", o.padOwner, "PAD=OWNER for a pad of group 0x080F (0 = host, 1-3 others); repeatable");
  app.add_option("--pad-input", o.padInput, "PAD=LEVEL input level of a pad of group 0x080F; repeatable");
  app.add_option("--cfg-lock", o.cfgLock, "Pads of group 0x080F whose configuration is locked (e.g. 0,5)");
  app.add_option("--output-lock", o.outputLock, "Pads of group 0x080F whose output is locked");
  auto *setupOpt = app.add_option("--setup", o.setupBytes, "OFFSET=VALUE: a byte of the Setup variable; repeatable");
  auto *sizeOpt = app.add_option("--setup-size", o.setupSize, "Size of the stored Setup variable in bytes");
  auto *attrOpt = app.add_option("--setup-attributes", o.setupAttributes, "Attributes of the stored Setup variable");
  app.add_flag("--no-setup", o.noSetup, "No Setup variable on the board")
      ->excludes(setupOpt)->excludes(sizeOpt)->excludes(attrOpt);
  app.add_option("--product", o.product, "Product string of the SMBIOS type 1 and type 2 records");
  app.add_option("--type1-product", o.type1Product, "Product string of the SMBIOS type 1 record");
  app.add_option("--type2-product", o.type2Product, "Product string of the SMBIOS type 2 record");
  app.add_option("--drop-smbios-type", o.dropTypes, "Remove every SMBIOS record of this type; repeatable");
  app.add_option("--lan1", o.lan1, "First LAN controller: 0D4C, 15F2, 15F3, another device ID, or none");
  app.add_option("--lan2", o.lan2, "Second LAN controller (behind its bridge): as --lan1");
  app.add_option("--lan1-mac", o.lan1Mac, "MAC address of the first LAN controller");
  app.add_option("--lan2-mac", o.lan2Mac, "MAC address of the second LAN controller");
  app.add_option("--root-port", o.rootPort, "Behind root port 00:1C.6: device, bridge, nothing, or absent (no root port)");
  app.add_option("--root-port-buses", o.rootPortBuses, "SECONDARY,SUBORDINATE bus numbers already assigned to 00:1C.6, or none");
  app.add_option("--flags", o.flags, "Platform flags record as hex bytes (at least 5), or none");
  app.add_option("--no-producer", o.noProducer,
                 "Leave a platform protocol out: smbios, smbios-edit, pcd, platform-flags, setup-item; repeatable");
  app.add_flag("--skip-hob", o.skipHob, "Put the start-up wait skip HOB into the HOB list");
  app.add_option("--boots", o.boots, "Boot this many times in a row (1-100); the Setup variable carries over");
  app.add_flag("--trace", out.trace, "Print every hardware access and firmware call in order");
  app.add_option("--json", out.jsonPath, "Write the report as JSON to this file ('-' for standard output)");
  app.add_flag("--print-board", out.printBoard, "Print the board description as JSON and stop");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitBadInput;
  }
  try {
    Board b = o.boardFile.empty() ? DefaultBoard() : LoadBoardFile(o.boardFile);
    Apply(o, b);
    ValidateBoard(b);
    out.board = b;
  } catch (const BoardError &e) {
    std::fprintf(stderr, "simboot: %s\n", e.what());
    return kExitBadInput;
  }
  return std::nullopt;
}

}  // namespace boot
