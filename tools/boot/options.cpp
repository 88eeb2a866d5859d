#include "tools/boot/options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "host/file_io.h"

namespace boot {

namespace {

using nlohmann::json;

// The command line as typed. Numbers arrive checked and converted; the other
// values are checked for their form here and become a patch over the board.
struct Raw {
  std::optional<std::string> boardFile;
  std::optional<std::string> variant, pch;
  std::vector<std::string> padOwner, padInput;
  std::vector<std::string> cfgLock, outputLock;
  std::vector<std::string> setupBytes;
  std::optional<unsigned> setupSize, setupAttributes;
  bool noSetup = false;
  std::optional<std::string> product, type1Product, type2Product;
  std::vector<unsigned> dropTypes;
  std::optional<std::string> lan1, lan2, lan1Mac, lan2Mac;
  std::optional<std::string> rootPort, rootPortBuses;
  std::optional<std::string> flags;
  std::vector<std::string> noProducer;
  bool skipHob = false;
  std::optional<unsigned> boots;
};

const std::vector<std::string> kProducerChoices = {"smbios", "smbios-edit", "pcd", "platform-flags",
                                                   "setup-item"};

// Every value: not empty (an unset shell variable is a mistake, not "use the
// default") and, where it may reach the report, valid UTF-8.
std::string TextError(const std::string &v, bool utf8) {
  if (v.empty()) return "the value is empty";
  if (utf8 && !IsUtf8(v)) return Quote(v) + " is not valid UTF-8";
  return "";
}

CLI::Validator Text(bool utf8 = true) {
  return CLI::Validator([utf8](std::string &v) { return TextError(v, utf8); }, "", "TEXT");
}

// Decimal or 0x-prefixed hex, from min to max (the range shown in the base
// the value was written in); rewritten to decimal for CLI11's conversion
// (which would read a leading 0 as octal and accept a sign).
CLI::Validator Number(uint64_t min, uint64_t max) {
  return CLI::Validator(
      [min, max](std::string &v) {
        if (auto e = TextError(v, true); !e.empty()) return e;
        uint64_t n;
        std::string why;
        if (!ParseNumber(v, UINT64_MAX, n, why)) return why;
        if (n < min || n > max)
          return fmt::format("{} is out of range ({}-{})", Printable(v), InBaseOf(v, min), InBaseOf(v, max));
        v = std::to_string(n);
        return std::string();
      },
      fmt::format("{}-{}", min, max), "");
}

// Pads of the strap group, comma-separated: "0,5".
std::vector<unsigned> PadList(const std::string &text) {
  std::vector<unsigned> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) throw BoardError(Quote(text) + " has an empty item");
    out.push_back(ParseUnsigned(item, kStrapGroupPads - 1, "pad"));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string Choices(const std::vector<std::string> &names) {
  std::string all;
  for (auto &n : names) all += (all.empty() ? "" : ", ") + n;
  return all;
}

CLI::Validator OneOf(const std::vector<std::string> &names) {
  std::string list = "{" + Choices(names) + "}";
  return CLI::Validator(
      [names](std::string &v) {
        if (auto e = TextError(v, true); !e.empty()) return e;
        for (auto &n : names)
          if (v == n) return std::string();
        return Quote(v) + " is not one of " + Choices(names);
      },
      list, "");
}

// A validator from a parser of the board description, which throws BoardError.
template <typename F>
CLI::Validator Form(F parse, const char *name) {
  return CLI::Validator(
      [parse](std::string &v) {
        if (auto e = TextError(v, true); !e.empty()) return e;
        try {
          parse(v);
        } catch (const BoardError &e) {
          return std::string(e.what());
        }
        return std::string();
      },
      "", name);
}

std::pair<std::string, std::string> SplitPair(const std::string &text) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
    throw BoardError(Quote(text) + " is not of the form KEY=VALUE");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// PAD=VALUE for a pad of the strap group.
std::pair<unsigned, unsigned> PadPair(const std::string &text, unsigned maxValue, const char *what) {
  auto [k, v] = SplitPair(text);
  return {ParseUnsigned(k, kStrapGroupPads - 1, "pad"), ParseUnsigned(v, maxValue, what)};
}

std::pair<unsigned, unsigned> SetupPair(const std::string &text) {
  auto [k, v] = SplitPair(text);
  return {ParseUnsigned(k, 0xFFFF, "offset"), ParseUnsigned(v, 0xFF, "value")};
}

void LanModel(const std::string &text) {
  if (text != "none") ParseLanModel(text, "model");
}


// Sets the product string of the first record of a type in records.
void SetProduct(std::vector<SmbiosRecord> &records, uint8_t type, const std::string &text,
                const std::string &option) {
  for (auto &r : records) {
    if (r.type != type) continue;
    unsigned n = r.fields.size() > 1 ? r.fields[1] : 0;
    if (n == 0 || n > r.strings.size())
      throw BoardError(fmt::format("{}: the first type {} record (handle {}) has no product string to set",
                                   option, type, Hex(r.handle, 4)));
    r.strings[n - 1] = text;
    return;
  }
  throw BoardError(fmt::format("{}: the board has no type {} record", option, type));
}

// Which option set which field of the patch: (the field's path in the board
// file's form, the option), so that a message about a field names the option.
using Sources = std::vector<std::pair<std::string, std::string>>;

// The options as a patch in the board file's own form, applied by the same
// reader and merge rules as a board file (docs/board-format.md). Values go
// in as typed: the reader takes the options' spellings too.
// `current` is the board the patch applies to: options that edit the SMBIOS
// list give the whole edited list, as a file would.
json OptionsPatch(const Raw &o, const Board &current, Sources &sources) {
  json p = json::object();
  if (o.variant) p["variant"] = *o.variant, sources.push_back({"variant", "--variant"});
  if (o.pch) p["pch"] = *o.pch, sources.push_back({"pch", "--pch"});

  json pads = json::object();
  auto pad = [&](unsigned n, const char *key, const char *option) -> json & {
    sources.push_back({"gpio_pads." + std::to_string(n) + "." + key, option});
    return pads[std::to_string(n)][key];
  };
  for (auto &item : o.padInput) {
    auto [n, level] = PadPair(item, 1, "level");
    pad(n, "input", "--pad-input") = level;
  }
  for (auto &item : o.padOwner) {
    auto [n, owner] = PadPair(item, 3, "owner");
    pad(n, "owner", "--pad-owner") = owner;
  }
  for (auto &list : o.cfgLock)
    for (unsigned n : PadList(list)) pad(n, "cfg_lock", "--cfg-lock") = true;
  for (auto &list : o.outputLock)
    for (unsigned n : PadList(list)) pad(n, "output_lock", "--output-lock") = true;
  if (!pads.empty()) p["gpio_pads"] = pads;

  if (o.noSetup) {
    p["setup"] = nullptr;
    sources.push_back({"setup", "--no-setup"});
  } else if (o.setupSize || o.setupAttributes || !o.setupBytes.empty()) {
    json s = json::object();
    if (o.setupSize) s["size"] = *o.setupSize, sources.push_back({"setup.size", "--setup-size"});
    if (o.setupAttributes) s["attributes"] = *o.setupAttributes, sources.push_back({"setup.attributes", "--setup-attributes"});
    std::set<unsigned> offsets;
    for (auto &item : o.setupBytes) {
      auto [off, value] = SetupPair(item);
      if (!offsets.insert(off).second)
        throw BoardError(fmt::format("--setup: offset {} is given twice", Printable(SplitPair(item).first)));
      s["bytes"][SplitPair(item).first] = value;
    }
    if (!o.setupBytes.empty()) sources.push_back({"setup.bytes", "--setup"});
    p["setup"] = s;
  }

  if (!o.dropTypes.empty() || o.product || o.type1Product || o.type2Product) {
    sources.push_back({"smbios", !o.dropTypes.empty() ? "--drop-smbios-type"
                                 : o.product         ? "--product"
                                 : o.type1Product    ? "--type1-product"
                                                     : "--type2-product"});
    Board edited = current;
    for (unsigned type : o.dropTypes)
      std::erase_if(edited.smbios, [&](const SmbiosRecord &r) { return r.type == type; });
    if (o.product) {
      SetProduct(edited.smbios, 1, *o.product, "--product");
      SetProduct(edited.smbios, 2, *o.product, "--product");
    }
    if (o.type1Product) SetProduct(edited.smbios, 1, *o.type1Product, "--type1-product");
    if (o.type2Product) SetProduct(edited.smbios, 2, *o.type2Product, "--type2-product");
    p["smbios"] = json(edited)["smbios"];
  }

  auto lan = [&](const std::optional<std::string> &model, const std::optional<std::string> &mac,
                 const char *key, const char *modelOption, const char *macOption) {
    if (model == "none") {
      if (mac) throw BoardError(fmt::format("{}: {} none leaves no controller to give it to", macOption, modelOption));
      p["lan"][key] = "none";
      sources.push_back({std::string("lan.") + key, modelOption});
      return;
    }
    if (mac) p["lan"][key]["mac"] = *mac, sources.push_back({std::string("lan.") + key + ".mac", macOption});
    if (model) p["lan"][key]["model"] = *model, sources.push_back({std::string("lan.") + key, modelOption});
  };
  lan(o.lan1, o.lan1Mac, "first", "--lan1", "--lan1-mac");
  lan(o.lan2, o.lan2Mac, "second", "--lan2", "--lan2-mac");

  if (o.rootPort == "absent") {
    if (o.rootPortBuses) throw BoardError("--root-port-buses: --root-port absent leaves no root port 00:1C.6");
    p["root_port"] = nullptr;
    sources.push_back({"root_port", "--root-port"});
  } else {
    if (o.rootPortBuses) p["root_port"]["buses"] = *o.rootPortBuses, sources.push_back({"root_port.buses", "--root-port-buses"});
    if (o.rootPort) p["root_port"]["below"] = *o.rootPort, sources.push_back({"root_port", "--root-port"});
  }

  if (o.flags) p["platform_flags"] = *o.flags, sources.push_back({"platform_flags", "--flags"});
  for (auto &name : o.noProducer) {
    p["producers"][name] = false;
    std::string key = name;
    std::replace(key.begin(), key.end(), '-', '_');
    sources.push_back({"producers." + key, "--no-producer"});
  }
  if (o.skipHob) p["skip_hob"] = true, sources.push_back({"skip_hob", "--skip-hob"});
  if (o.boots) p["boots"] = *o.boots, sources.push_back({"boots", "--boots"});
  return p;
}

bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Whether one field path lies inside the other (or is it).
bool Related(const std::string &a, const std::string &b) {
  auto inside = [](const std::string &inner, const std::string &outer) {
    return inner == outer || StartsWith(inner, outer + ".") || StartsWith(inner, outer + "[");
  };
  return !a.empty() && !b.empty() && (inside(a, b) || inside(b, a));
}

// A message about the board's fields naming where each came from: the
// option the user wrote, or the board file and its field. A field neither
// gave is the built-in board's.
std::string Attributed(const BoardError &e, const Sources &options, const json *file, const std::string &fileShown) {
  if (!e.fieldError) return e.what();
  std::vector<std::string> fields{e.field};
  fields.insert(fields.end(), e.also.begin(), e.also.end());
  // An option, or "" for the file.
  auto sourceOf = [&](const std::string &field) -> std::optional<std::string> {
    const std::string *best = nullptr;
    for (auto &[path, option] : options)
      if (path == field || (!best && Related(path, field))) best = &option;
    if (best) return *best;
    if (file && JsonGives(*file, field)) return "";
    return std::nullopt;
  };
  std::optional<std::string> primary;
  size_t at = 0;
  for (; at < fields.size() && !primary; at++) primary = sourceOf(fields[at]);
  if (!primary) return e.what();
  const bool fromFile = primary->empty();
  std::string message = (fromFile ? fileShown + ": board." + fields[at - 1] : *primary) + ": " + e.text;
  std::set<std::string> named{fromFile ? fields[at - 1] : *primary};
  for (size_t i = 0; i < fields.size(); i++) {
    if (i == at - 1) continue;
    std::optional<std::string> other = sourceOf(fields[i]);
    if (!other) continue;
    // A field of the same file needs no file name again.
    std::string shown = !other->empty() ? *other : fromFile ? "board." + fields[i] : "board." + fields[i] + " of " + fileShown;
    if (named.insert(other->empty() ? fields[i] : *other).second) message += " (with " + shown + ")";
  }
  return message;
}

}  // namespace

std::optional<int> ParseOptions(int argc, char **argv, Options &out) {
  CLI::App app{"Boots the simulated board with BoardInitPei, BoardInitDxe and SetupItemDxe and "
               "reports what the modules did.",
               "simboot"};
  app.footer(
      "Without options the built-in healthy board boots once. A board file (JSON, format and merge "
      "rules in docs/board-format.md) changes the fields it names; the options are a patch over "
      "the result, read by the same rules.\n"
      "Numbers are decimal or hex with 0x.\n"
      "Exit status: 0 booted without failures; 1 booted and the report lists failures; 2 bad input "
      "(option, board file, map, a --json or --timeline path that is a folder or a file the boot "
      "reads, a --gdb-listen port that is taken), nothing booted; 3 the boot could not be carried "
      "out, or its report or timeline (to a file or standard output) not written (a --timeline path "
      "that cannot be written: nothing booted), or the debugger's connection broke off; 128+N "
      "stopped by signal N (SIGINT, SIGTERM), nothing left behind; 130 also when the debugger kills it.");
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return "simboot: " + Printable(e.what()) + " (simboot --help lists the options)\n";
  });
  app.get_formatter()->column_width(34);

  Raw o;
  auto text = [&](const char *name, std::optional<std::string> &v, const char *help) {
    return app.add_option(name, v, help)->check(Text());
  };
  text("--board", o.boardFile, "Board description file (JSON)")->type_name("FILE")->check(Text(false));
  app.add_option("--variant", o.variant, "Board variant: RQ40MT-7H (strap pads low; also MT-7H, 0) or RQ40LV-2 (high; LV-2, 1)")
      ->transform(OneOf(kVariantChoices))->type_name("VARIANT");
  app.add_option("--pch", o.pch, "PCH: H, LP, or an LPC device ID such as 0x4385")
      ->transform(Form(ParsePch, ""))->type_name("H|LP|ID");
  app.add_option("--pad-owner", o.padOwner, "Owner of a pad of group 0x080F (0 = host, 1-3 others); repeatable")
      ->transform(Form([](const std::string &v) { PadPair(v, 3, "owner"); }, ""))->type_name("PAD=OWNER");
  app.add_option("--pad-input", o.padInput, "Input level of a pad of group 0x080F; repeatable")
      ->transform(Form([](const std::string &v) { PadPair(v, 1, "level"); }, ""))->type_name("PAD=LEVEL");
  app.add_option("--cfg-lock", o.cfgLock, "Pads of group 0x080F whose configuration is locked (e.g. 0,5)")
      ->transform(Form(PadList, ""))->type_name("PAD,...");
  app.add_option("--output-lock", o.outputLock, "Pads of group 0x080F whose output is locked")
      ->transform(Form(PadList, ""))->type_name("PAD,...");
  auto *setupOpt = app.add_option("--setup", o.setupBytes, "A byte of the Setup variable; repeatable")
                       ->transform(Form(SetupPair, ""))->type_name("OFFSET=VALUE");
  auto *sizeOpt = app.add_option("--setup-size", o.setupSize, "Size of the stored Setup variable in bytes")
                      ->transform(Number(1, 0x10000))->type_name("UINT");
  auto *attrOpt = app.add_option("--setup-attributes", o.setupAttributes, "Attributes of the stored Setup variable")
                      ->transform(Number(1, 0x7F))->type_name("UINT");
  app.add_flag("--no-setup", o.noSetup, "No Setup variable on the board")
      ->excludes(setupOpt)->excludes(sizeOpt)->excludes(attrOpt);
  text("--product", o.product, "Product string of the SMBIOS type 1 and type 2 records");
  text("--type1-product", o.type1Product, "Product string of the SMBIOS type 1 record");
  text("--type2-product", o.type2Product, "Product string of the SMBIOS type 2 record");
  app.add_option("--drop-smbios-type", o.dropTypes, "Remove every SMBIOS record of this type; repeatable")
      ->transform(Number(0, 0xFF))->type_name("UINT");
  app.add_option("--lan1", o.lan1, "First LAN controller: 0D4C, 15F2, 15F3, another device ID, or none")
      ->transform(Form(LanModel, ""))->type_name("MODEL|none");
  app.add_option("--lan2", o.lan2, "Second LAN controller (behind its bridge): as --lan1")
      ->transform(Form(LanModel, ""))->type_name("MODEL|none");
  app.add_option("--lan1-mac", o.lan1Mac, "MAC address of the first LAN controller")
      ->transform(Form([](const std::string &v) { ParseMac(v, "MAC"); }, ""))->type_name("MAC");
  app.add_option("--lan2-mac", o.lan2Mac, "MAC address of the second LAN controller")
      ->transform(Form([](const std::string &v) { ParseMac(v, "MAC"); }, ""))->type_name("MAC");
  app.add_option("--root-port", o.rootPort, "Behind root port 00:1C.6 (absent: no root port)")
      ->transform(OneOf(kRootPortChoices))->type_name("BELOW");
  app.add_option("--root-port-buses", o.rootPortBuses, "Bus numbers already assigned to 00:1C.6, or none")
      ->transform(Form(ParseBuses, ""))->type_name("SEC,SUB|none");
  app.add_option("--flags", o.flags, "Platform flags record as hex bytes (at least 5), or none")
      ->check(Text())->type_name("HEX|none");
  app.add_option("--no-producer", o.noProducer, "Leave a platform protocol out; repeatable")
      ->transform(OneOf(kProducerChoices))->type_name("PROTOCOL");
  app.add_flag("--skip-hob", o.skipHob, "Put the start-up wait skip HOB into the HOB list");
  app.add_option("--boots", o.boots, "Boot this many times in a row; the Setup variable carries over")
      ->transform(Number(1, 100))->type_name("UINT");
  auto *imagesOpt = app.add_option("--images", out.imagesDir,
                                   "Directory of the images BoardInitPei.efi, BoardInitDxe.efi and "
                                   "SetupItemDxe.efi (with their .map files and, for source lines, their .debug.efi twins) to "
                                   "boot; default: the build's images")
                        ->check(Text(false))->check(CLI::ExistingDirectory)->type_name("DIR");
  app.add_flag("--host-build", out.hostBuild, "Boot the modules' host builds instead of the images")
      ->excludes(imagesOpt);
  app.add_flag("--trace", out.trace,
               "Print every hardware access and firmware call in order; with the images, each with the "
               "image, function and offset it came from and, with their debug twins, its source line");
  app.add_flag("--progress", out.progress,
               "Show the progress of a boot that takes longer than two seconds on stderr (phase, module, "
               "device accesses so far) even when stderr is not a terminal");
  app.add_option("--json", out.jsonPath, "Write the report as JSON to this file ('-' for standard output)")
      ->check(Text(false))->type_name("FILE");
  app.add_option("--timeline", out.timelinePath,
                 "Write the boot on a timeline to this file ('-' for standard output): Chrome's trace-event "
                 "JSON, for Perfetto UI, chrome://tracing or speedscope")
      ->check(Text(false))->type_name("FILE");
  app.add_flag("--print-board", out.printBoard, "Print the board description as JSON and stop");
  app.add_option("--gdb", out.gdb,
                 "Serve the GDB remote protocol for this phase's images on standard input and output "
                 "(target remote | simboot --gdb dxe ...); the report goes to standard error")
      ->transform(OneOf({"pei", "dxe"}))->type_name("pei|dxe");
  app.add_option("--gdb-listen", out.gdbListen,
                 "With --gdb: serve one debugger over TCP instead (HOST 127.0.0.1 unless given; "
                 "PORT 0 lets the system choose)")
      ->check(Text(false))->type_name("[HOST:]PORT");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    host::WriteStdout(app.help());  // checked: the help not shown is not a success
    return 0;
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitBadInput;
  }
  if (out.gdbListen && !out.gdb) {
    std::fprintf(stderr, "simboot: --gdb-listen: serves the phase --gdb names; --gdb pei or --gdb dxe is missing\n");
    return kExitBadInput;
  }
  if (out.gdb && out.hostBuild) {
    std::fprintf(stderr, "simboot: --gdb: debugs the images on the emulator; --host-build boots the host builds\n");
    return kExitBadInput;
  }
  bool timelineOut = out.timelinePath && *out.timelinePath == "-";
  if (out.gdb && !out.gdbListen && (out.printBoard || (out.jsonPath && *out.jsonPath == "-") || timelineOut)) {
    std::fprintf(stderr, "simboot: %s: standard output carries the debugger's protocol under --gdb\n",
                 out.printBoard ? "--print-board" : timelineOut ? "--timeline -" : "--json -");
    return kExitBadInput;
  }
  try {
    Board b = DefaultBoard();
    json file;
    if (o.boardFile) b = LoadBoardFile(*o.boardFile, b, &file);
    Sources sources;
    json patch = OptionsPatch(o, b, sources);
    try {
      b = BoardFromJson(patch, b);
      ValidateBoard(b);
      if (out.hostBuild) CheckHostBuildLimit(b);
    } catch (const BoardError &e) {
      throw BoardError(Attributed(e, sources, o.boardFile ? &file : nullptr, o.boardFile ? Quote(*o.boardFile) : ""));
    }
    out.board = b;
    out.boardPath = o.boardFile;
  } catch (const BoardError &e) {
    std::fprintf(stderr, "simboot: %s\n", Printable(e.what()).c_str());
    return kExitBadInput;
  }
  return std::nullopt;
}

}  // namespace boot
