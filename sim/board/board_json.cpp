// Board descriptions as JSON: a board file's text checked as JSON, a
// description read as a patch over a board by the merge rules of
// tools/boot/BOARD_FORMAT.md, and the complete description written back.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "board/setup_config.h"
#include "sim/board/board.h"

namespace boot {

using nlohmann::json;

namespace {

// The trailing %c catches text after the function number: "0:1c.5" converts three items and
// passes, "0:1c.5x" converts four and is refused. The bounds are those of a PCI address: 8 bits of
// bus, 5 of device, 3 of function.
uint16_t ParsePciAddress16(const std::string &text, const std::string &field) {
  unsigned bus, dev, fn;
  char tail;
  if (std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &dev, &fn, &tail) != 3 || bus > 0xFF ||
      dev > 0x1F || fn > 7)
    throw FieldError(field, Quote(text) + " is not a PCI address (bus:device.function, hex)");
  return PciAddress16(bus, dev, fn);
}

// The text a value of the options' form ("none", a name) holds, if it is one.
std::optional<std::string> Text(const json &j) {
  // Anything but a string gives nullopt, which compares unequal to "none", so callers can test a
  // value without checking its type first.
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

// JSON accessors that name the field (its path, "" for the whole board) in
// every error.
struct Field {
  // A reference, not a copy: the JSON document must outlive each Field made from it.
  const json &j;
  std::string path;

  // At the root the path is empty and the key stands alone; below it "setup" and "size" give
  // "setup.size", the form JsonGives takes apart again.
  std::string Sub(const std::string &key) const { return path.empty() ? key : path + "." + key; }
  [[noreturn]] void Fail(const std::string &text, std::vector<std::string> also = {}) const {
    throw FieldError(path, text, std::move(also));
  }
  // Also the type check for an object: callers run it before they use Has and At. An unknown key
  // is an error, so a misspelt field cannot pass as one left out.
  void OnlyKeys(std::initializer_list<const char *> keys) const {
    if (!j.is_object()) Fail("expected an object");
    for (auto &item : j.items()) {
      const std::string &k = item.key();
      bool known = std::any_of(keys.begin(), keys.end(), [&](const char *x) { return k == x; });
      if (!known) Fail("unknown field " + Quote(k));
    }
  }
  bool Has(const char *key) const { return j.contains(key); }
  // An object keyed by numbers ("5", "0x05"): each number once, in order.
  std::vector<std::pair<unsigned, Field>> NumberedItems(unsigned max, const char *what) const {
    // `seen` maps each number to the spelling first met, so "5" and "0x05" in one object collide
    // and the error can quote both. The Field handed out keeps the key as typed in its path. Items
    // come in the JSON object's own key order, which is by text: "10" comes before "2".
    if (!j.is_object()) Fail(std::string("expected an object of ") + what + ": value");
    std::map<uint64_t, std::string> seen;
    std::vector<std::pair<unsigned, Field>> out;
    for (auto &[k, v] : j.items()) {
      uint64_t n;
      std::string why;
      if (!ParseNumber(k, max, n, why)) Fail(std::string(what) + " " + why);
      auto [it, fresh] = seen.emplace(n, k);
      if (!fresh) Fail(fmt::format("{} {} is given twice ({} and {})", what, n, Quote(it->second), Quote(k)));
      out.push_back({(unsigned)n, Field{v, Sub(k)}});
    }
    return out;
  }
  // The key must be there, since json::at throws its own exception and not a BoardError; callers
  // ask Has first.
  Field At(const char *key) const { return {j.at(key), Sub(key)}; }
  // A number from min to max: a JSON number, or a string as the options take it.
  unsigned Uint(unsigned max, unsigned min = 0) const {
    std::string typed;
    uint64_t v = 0;
    // Must come before the is_number_integer test, which is true for unsigned numbers too. Parsed
    // text stores an integer without a minus sign as unsigned, so the next branch sees the
    // negative ones. A fraction such as 1.0 falls through to "expected a number".
    if (j.is_number_unsigned()) {
      v = j.get<unsigned long long>();
      typed = std::to_string(v);
    } else if (j.is_number_integer()) {
      Fail(j.dump() + " is out of range (negative)");
    } else if (j.is_string()) {
      typed = j.get<std::string>();
      std::string why;
      if (!ParseNumber(typed, UINT64_MAX, v, why)) Fail(why);
    } else {
      Fail("expected a number");
    }
    if (v < min || v > max) {
      if (min == 0) Fail(fmt::format("{} is out of range (at most {})", Printable(typed), InBaseOf(typed, max)));
      Fail(fmt::format("{} is out of range ({}-{})", Printable(typed), InBaseOf(typed, min), InBaseOf(typed, max)));
    }
    return (unsigned)v;
  }
  bool Bool() const {
    if (!j.is_boolean()) Fail("expected true or false");
    return j.get<bool>();
  }
  std::string String() const {
    if (!j.is_string()) Fail("expected a string");
    return j.get<std::string>();
  }
  // Takes one string of hex bytes or an array of numbers. Each array element is read through a
  // Field of its own, so an error names it, as in "platform_flags[2]".
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    if (j.is_string()) {
      std::string s = j.get<std::string>();
      auto bytes = ParseHexBytes(s);
      if (!bytes) Fail(Quote(s) + " is not a list of hex bytes");
      return *bytes;
    }
    if (!j.is_array()) Fail("expected hex bytes (\"00 FF ...\") or an array");
    for (size_t i = 0; i < j.size(); i++)
      out.push_back((uint8_t)Field{j[i], path + "[" + std::to_string(i) + "]"}.Uint(0xFF));
    return out;
  }
  // A parser of the options' text forms, its error made this field's.
  template <typename F>
  auto Parsed(F parse) const {
    // Only the text of the parser's error is kept; Fail puts this field's path to it. That is why
    // the callers can pass "" as the field name to parsers that want one.
    std::string text = String();
    try {
      return parse(text);
    } catch (const BoardError &e) {
      Fail(e.text);
    }
  }
};

// Changes only what the description names; the caller fills `pad` with the board's present values
// first.
void ReadPad(const Field &f, GpioPad &pad) {
  f.OnlyKeys({"owner", "input", "cfg_lock", "output_lock"});
  if (f.Has("owner")) pad.owner = f.At("owner").Uint(3);
  if (f.Has("input")) pad.input = f.At("input").Uint(1);
  if (f.Has("cfg_lock")) pad.cfgLock = f.At("cfg_lock").Bool();
  if (f.Has("output_lock")) pad.outputLock = f.At("output_lock").Bool();
}

// Builds a record from nothing, not as a patch. Without "length", the length follows the highest
// offset: fields at 4 and 9 give length 10, hence 6 bytes after the header, and offset 9 lands in
// r.fields[5].
SmbiosRecord ReadRecord(const Field &f) {
  f.OnlyKeys({"type", "handle", "length", "fields", "strings"});
  SmbiosRecord r;
  if (!f.Has("type") || !f.Has("handle")) f.Fail("needs 'type' and 'handle'");
  r.type = (uint8_t)f.At("type").Uint(0xFF);
  r.handle = (uint16_t)f.At("handle").Uint(0xFFFF);
  unsigned length = f.Has("length") ? f.At("length").Uint(0xFF) : 4;
  // Collected first and stored later, because the length, and with it the size of r.fields, is
  // known only after the last offset.
  std::map<unsigned, uint8_t> fields;
  if (f.Has("fields")) {
    Field ff = f.At("fields");
    for (auto &[off, v] : ff.NumberedItems(0xFF, "offset")) {
      if (off < 4) v.Fail("offset " + std::to_string(off) + " lies in the 4-byte header");
      fields[off] = (uint8_t)v.Uint(0xFF);
      if (!f.Has("length")) length = std::max(length, off + 1);
    }
  }
  // Only a length given in the description can be too short; the derived one starts at 4.
  if (length < 4) throw FieldError(f.Sub("length"), std::to_string(length) + " is shorter than the header");
  for (auto &[off, v] : fields)
    if (off >= length)
      throw FieldError(f.Sub("fields"),
                       "offset " + std::to_string(off) + " is beyond the length " + std::to_string(length));
  // Offsets the description leaves out read as 0, which lets BoardToJson omit zero bytes.
  r.fields.assign(length - 4, 0);
  for (auto &[off, v] : fields) r.fields[off - 4] = v;
  if (f.Has("strings")) {
    Field sf = f.At("strings");
    if (!sf.j.is_array()) sf.Fail("expected an array of strings");
    for (size_t i = 0; i < sf.j.size(); i++) {
      Field item{sf.j[i], sf.path + "[" + std::to_string(i) + "]"};
      std::string s = item.String();
      // An empty string or a NUL inside would end the string set early.
      if (s.empty() || s.find('\0') != std::string::npos) item.Fail("SMBIOS strings must be non-empty and hold no NUL");
      r.strings.push_back(s);
    }
  }
  return r;
}

// A controller given where the board has none starts as the built-in board's
// controller in that slot. "none" is null, a model alone is {"model": ...},
// as --lan1 and --lan2 take them.
std::optional<LanController> ReadLan(const Field &f, std::optional<LanController> base,
                                     const LanController &builtIn) {
  if (f.j.is_null() || Text(f.j) == "none") return std::nullopt;
  // The board's own controller comes first, the built-in one only where there is none. So
  // {"command": 6} keeps the present MAC and BAR, and an empty object brings an absent controller
  // back.
  LanController c = base.value_or(builtIn);
  if (f.j.is_string()) {
    c.deviceId = f.Parsed([](const std::string &t) { return ParseLanModel(t, ""); });
    return c;
  }
  f.OnlyKeys({"model", "mac", "bar0", "command"});
  if (f.Has("model")) c.deviceId = f.At("model").Parsed([](const std::string &t) { return ParseLanModel(t, ""); });
  if (f.Has("mac")) c.mac = f.At("mac").Parsed([](const std::string &t) { return ParseMac(t, ""); });
  if (f.Has("bar0")) c.bar0 = f.At("bar0").Uint(0xFFFFFFFF);
  if (f.Has("command")) c.command = (uint8_t)f.At("command").Uint(0xFF);
  return c;
}

// Names of the device faults in a board file, in enum order.
constexpr const char *kSidebandFaultNames[] = {"none", "absent", "busy", "busy_after_start",
                                               "error_completion"};
// As with the other fault names, the index is the value: ReadChoice returns it to be cast to the
// enum, and BoardToJson indexes with the enum. A reordered enum needs its table reordered too.
constexpr const char *kPmTimerFaultNames[] = {"none", "stuck", "absent"};
// Index 0 or 1 is stored as a bool, so this table cannot grow without a change of the field's
// type.
constexpr const char *kRegisterFaultNames[] = {"none", "all_ones"};

// N comes from the array itself, so the search and the list in the error message follow the table
// when a name is added.
template <size_t N>
unsigned ReadChoice(const Field &f, const char *const (&names)[N]) {
  std::string s = f.String();
  for (unsigned i = 0; i < N; i++)
    if (s == names[i]) return i;
  std::string all;
  for (unsigned i = 0; i < N; i++) all += std::string(i ? ", " : "") + names[i];
  f.Fail(Quote(s) + " is not one of " + all);
}

// A producer by the board file's key or the name --no-producer takes ("smbios-edit").
const char *ProducerKey(const std::string &name) {
  // Returns the underscore form for either spelling: "smbios-edit" and "smbios_edit" both give
  // "smbios_edit". The pointer is to a string literal and stays valid; null means no such
  // producer.
  for (const char *key : {"smbios", "smbios_edit", "pcd", "platform_flags", "setup_item"}) {
    std::string dashed = key;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (name == key || name == dashed) return key;
  }
  return nullptr;
}

}  // namespace

// `b` is the base, taken by value and patched key by key: a key left out keeps the base's value,
// and a throw half way leaves the caller's board untouched. Sections are read in a fixed order,
// whatever their order in the JSON; "variant" relies on "gpio_pads" being done.
Board BoardFromJson(const json &j, Board b) {
  Field root{j, ""};
  root.OnlyKeys({"name", "pch", "variant", "gpio_pads", "super_io", "setup", "smbios", "lan", "pcd",
                 "root_port", "platform_flags", "platform_flags_record", "producers", "skip_hob", "dxe_interrupts",
                 "pm_timer_ticks_per_read", "device_faults", "boots"});
  if (root.Has("name")) b.name = root.At("name").String();
  if (root.Has("pch")) {
    Field f = root.At("pch");
    if (f.j.is_string()) {
      // As --pch takes it: H, LP or an LPC device ID.
      b.lpcDeviceId = f.Parsed(ParsePch);
    } else {
      f.OnlyKeys({"series", "device_id"});
      // Both set lpcDeviceId, so one of the two would be lost silently.
      if (f.Has("series") && f.Has("device_id")) f.Fail("give either 'series' or 'device_id', not both");
      if (f.Has("series")) {
        Field sf = f.At("series");
        std::string s = sf.String();
        if (s == "H") b.lpcDeviceId = kLpcDeviceIdH;
        else if (s == "LP") b.lpcDeviceId = kLpcDeviceIdLp;
        else sf.Fail(Quote(s) + " is not H or LP (use device_id for others)");
      }
      if (f.Has("device_id")) b.lpcDeviceId = (uint16_t)f.At("device_id").Uint(0xFFFF);
    }
  }
  // Pads whose level this description itself gives. A level inherited from the base is not in here
  // and may be overwritten by the variant.
  std::set<unsigned> inputsGiven;
  if (root.Has("gpio_pads")) {
    for (auto &[pad, v] : root.At("gpio_pads").NumberedItems(kStrapGroupPads - 1, "pad")) {
      // Worked on as a copy and stored back, so keys left out of the pad's object keep what b.Pad
      // returned.
      GpioPad p = b.Pad(pad);
      ReadPad(v, p);
      b.pads[pad] = p;
      if (v.j.contains("input")) inputsGiven.insert(pad);
    }
  }
  if (root.Has("variant")) {
    Field f = root.At("variant");
    unsigned v = f.Parsed(ParseVariant);
    // A pad level given in the same description must agree with the variant.
    for (unsigned pad : {0u, 1u}) {
      // Variant value 1 with {"0": {"input": 0}} in the same description is refused here; with pad
      // 0 at input 0 only in the base, the pad is simply set to 1. Both pads get the variant's
      // value.
      if (inputsGiven.count(pad) && b.Pad(pad).input != v)
        throw FieldError("variant",
                         fmt::format("{} needs strap pad {} at input {}, but the pad's input is given as {}",
                                     kVariantNames[v], pad, v, b.Pad(pad).input),
                         {"gpio_pads." + std::to_string(pad) + ".input"});
      GpioPad p = b.Pad(pad);
      p.input = v;
      b.pads[pad] = p;
    }
  }
  if (root.Has("super_io")) {
    for (auto &[reg, v] : root.At("super_io").NumberedItems(0xFF, "register"))
      b.superIo[(uint8_t)reg] = (uint8_t)v.Uint(0xFF);
  }
  // null removes the variable, an object patches it, and a missing key leaves it as it was.
  if (root.Has("setup")) {
    Field f = root.At("setup");
    if (f.j.is_null()) {
      b.setup.reset();
    } else {
      f.OnlyKeys({"size", "attributes", "bytes"});
      // A patch of the variable there is; where there is none, of a new one
      // whose bytes are all 0.
      Board::Setup s = b.setup.value_or(Board::Setup{7, std::vector<uint8_t>(SETUP_CONFIG_SIZE, 0)});
      // Before "bytes", whose offsets are checked against the new size. Shrinking cuts the tail
      // and growing adds zeros: with size 16, offset 0x0F is accepted and 0x10 refused.
      if (f.Has("size")) {
        Field sf = f.At("size");
        unsigned size = sf.Uint(0x10000);
        if (!size) sf.Fail("a variable holds at least one byte");
        s.data.resize(size, 0);
      }
      if (f.Has("attributes")) {
        Field af = f.At("attributes");
        s.attributes = af.Uint(0x7F);
        if (!s.attributes) af.Fail("0 would delete the variable");
      }
      if (f.Has("bytes")) {
        Field bf = f.At("bytes");
        for (auto &[off, v] : bf.NumberedItems(0xFFFF, "offset")) {
          if (off >= s.data.size()) {
            // Recovers the offset as written: from "setup.bytes.0x20", dropping the 11 characters
            // of "setup.bytes" and the dot leaves "0x20".
            std::string typed = v.path.substr(bf.path.size() + 1);
            // The size is passed along as a second field involved, which LoadBoardFile mentions if
            // the file gives it.
            bf.Fail(fmt::format("offset {} is beyond the variable's size {}", Printable(typed),
                                InBaseOf(typed, s.data.size())),
                    {f.Sub("size")});
          }
          s.data[off] = (uint8_t)v.Uint(0xFF);
        }
      }
      b.setup = s;
    }
  }
  if (root.Has("smbios")) {
    Field f = root.At("smbios");
    if (!f.j.is_array()) f.Fail("expected an array of records");
    // The list replaces the base's records as a whole, unlike the keyed sections; an empty array
    // leaves the board with none.
    b.smbios.clear();
    for (size_t i = 0; i < f.j.size(); i++)
      b.smbios.push_back(ReadRecord(Field{f.j[i], f.path + "[" + std::to_string(i) + "]"}));
  }
  if (root.Has("lan")) {
    Field f = root.At("lan");
    f.OnlyKeys({"first", "first_address", "second", "second_bridge", "second_bus"});
    // Both controllers are dereferenced below, so DefaultBoard must have them.
    Board builtIn = DefaultBoard();
    if (f.Has("first")) b.lan1 = ReadLan(f.At("first"), b.lan1, *builtIn.lan1);
    if (f.Has("second")) b.lan2 = ReadLan(f.At("second"), b.lan2, *builtIn.lan2);
    if (f.Has("first_address"))
      b.lan1Address = ParsePciAddress16(f.At("first_address").String(), f.Sub("first_address"));
    if (f.Has("second_bridge"))
      b.lan2Bridge = ParsePciAddress16(f.At("second_bridge").String(), f.Sub("second_bridge"));
    if (f.Has("second_bus")) b.lan2Bus = (uint8_t)f.At("second_bus").Uint(0xFF);
  }
  if (root.Has("pcd")) {
    Field f = root.At("pcd");
    f.OnlyKeys({"484", "485"});
    if (f.Has("484")) b.pcd484 = f.At("484").Uint(0xFFFFFFFF);
    if (f.Has("485")) b.pcd485 = f.At("485").Uint(0xFFFFFFFF);
  }
  if (root.Has("root_port")) {
    Field f = root.At("root_port");
    // Only the state changes; the base's buses and device IDs stay in the board, out of use until
    // a port is described again.
    if (f.j.is_null()) {
      b.rootPort.state = RootPortState::Absent;
    } else {
      f.OnlyKeys({"below", "buses", "device_id"});
      // Describing a port implies there is one. This must precede "below", which may still name
      // another state or "absent".
      if (b.rootPort.state == RootPortState::Absent) b.rootPort.state = RootPortState::Device;
      // As --root-port takes it, "absent" among them.
      if (f.Has("below")) b.rootPort.state = f.At("below").Parsed(ParseRootPort);
      // Can only be true when "below" itself said absent, so a size of 1 means that key alone; any
      // companion key, even "buses": null, is refused.
      if (b.rootPort.state == RootPortState::Absent && f.j.size() > 1)
        f.Fail("an absent root port has no buses or device");
      if (f.Has("buses")) {
        Field bf = f.At("buses");
        if (bf.j.is_null()) {
          b.rootPort.buses.reset();
        } else if (bf.j.is_string()) {
          // As --root-port-buses takes it: "SECONDARY,SUBORDINATE" or "none".
          b.rootPort.buses = bf.Parsed(ParseBuses);
        } else {
          if (!bf.j.is_array() || bf.j.size() != 2) bf.Fail("expected [secondary, subordinate] or null");
          b.rootPort.buses = {{(uint8_t)Field{bf.j[0], bf.path + "[0]"}.Uint(0xFF),
                               (uint8_t)Field{bf.j[1], bf.path + "[1]"}.Uint(0xFF)}};
        }
      }
      if (f.Has("device_id")) {
        Field df = f.At("device_id");
        std::string s = df.String();
        unsigned v, d;
        char tail;
        // As with PCI addresses, %c catches trailing text: "1234:5678" converts two items and
        // passes. Vendor FFFF is refused because on PCI it is what a read of an empty slot
        // returns.
        if (std::sscanf(s.c_str(), "%x:%x%c", &v, &d, &tail) != 2 || v > 0xFFFF || d > 0xFFFF ||
            v == 0xFFFF)
          df.Fail(Quote(s) + " is not vendor:device in hex");
        b.rootPort.deviceVendor = (uint16_t)v;
        b.rootPort.deviceId = (uint16_t)d;
      }
    }
  }
  if (root.Has("platform_flags")) {
    Field f = root.At("platform_flags");
    // Tested before Bytes, which would try to read the string "none" as hex.
    if (f.j.is_null() || Text(f.j) == "none") b.platformFlags.reset();
    else b.platformFlags = f.Bytes();
  }
  if (root.Has("producers")) {
    Field f = root.At("producers");
    if (!f.j.is_object()) f.Fail("expected an object");
    for (auto &[name, v] : f.j.items()) {
      // The names --no-producer takes ("smbios-edit") name the same producers.
      const char *key = ProducerKey(name);
      if (!key) f.Fail("unknown field " + Quote(name));
      bool on = Field{v, f.Sub(name)}.Bool();
      // A std::string, so that the comparisons below compare text and not pointers. The last
      // branch takes whatever is left, today only "setup_item"; a key added to ProducerKey needs
      // its own branch.
      std::string k = key;
      if (k == "smbios") b.producers.smbios = on;
      else if (k == "smbios_edit") b.producers.smbiosEdit = on;
      else if (k == "pcd") b.producers.pcd = on;
      else if (k == "platform_flags") b.producers.platformFlags = on;
      else b.producers.setupItem = on;
    }
  }
  if (root.Has("platform_flags_record")) b.platformFlagsRecord = root.At("platform_flags_record").Bool();
  if (root.Has("skip_hob")) b.skipHob = root.At("skip_hob").Bool();
  if (root.Has("dxe_interrupts")) b.dxeInterrupts = root.At("dxe_interrupts").Bool();
  // The minimum of 1 refuses 0; "boots" below is bounded in the same way.
  if (root.Has("pm_timer_ticks_per_read"))
    b.pmTicksPerRead = root.At("pm_timer_ticks_per_read").Uint(kMaxPmTicksPerRead, 1);
  if (root.Has("device_faults")) {
    Field f = root.At("device_faults");
    f.OnlyKeys({"sideband", "pm_timer", "gpio_registers", "lan_registers"});
    if (f.Has("sideband"))
      b.faults.sideband = (SidebandFault)ReadChoice(f.At("sideband"), kSidebandFaultNames);
    if (f.Has("pm_timer"))
      b.faults.pmTimer = (PmTimerFault)ReadChoice(f.At("pm_timer"), kPmTimerFaultNames);
    if (f.Has("gpio_registers"))
      b.faults.gpioRegistersAllOnes = ReadChoice(f.At("gpio_registers"), kRegisterFaultNames);
    if (f.Has("lan_registers"))
      b.faults.lanRegistersAllOnes = ReadChoice(f.At("lan_registers"), kRegisterFaultNames);
  }
  if (root.Has("boots")) b.boots = root.At("boots").Uint(kMaxBoots, 1);
  return b;
}

// Tells whether `file` gives `field`, a path as Field::Sub builds it, by walking down one key at a
// time. For "gpio_pads.0.input" it finds "gpio_pads", matches "0" with a key such as "0x00" by
// number, then looks for "input".
bool JsonGives(const json &file, const std::string &field) {
  const json *at = &file;
  size_t start = 0;
  while (start < field.size()) {
    // A scalar or null stands for everything below it: "pch": "H" gives "pch.device_id" as well.
    if (!at->is_object()) return true;
    size_t end = field.find_first_of(".[", start);
    std::string key = field.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const json *next = nullptr;
    std::string dashed = key;
    std::replace(dashed.begin(), dashed.end(), '_', '-');  // a producer as --no-producer names it
    // The exact key wins over the dashed spelling if both are there.
    for (const std::string &k : {key, dashed})
      if (auto it = at->find(k); !next && it != at->end()) next = &*it;
    uint64_t n, m;
    std::string why;
    // Only when no key matches as text: numbered keys are compared by value, since the path and
    // the file may write them differently.
    if (!next && ParseNumber(key, UINT64_MAX, n, why))
      for (auto &[k, v] : at->items())
        if (ParseNumber(k, UINT64_MAX, m, why) && m == n) next = &v;
    if (!next) {
      // The variant sets the input of both strap pads.
      if (at != &file || key != "gpio_pads" || !file.contains("variant")) return false;
      // Matches pads 0 and 1, and the pads as a whole when the path ends there. The dot or the end
      // after the digit matters: "gpio_pads.10.input" must not pass for pad 1.
      return end == std::string::npos || field.compare(end, 3, ".0.") == 0 || field.compare(end, 3, ".1.") == 0 ||
             field.substr(end) == ".0" || field.substr(end) == ".1";
    }
    at = next;
    // An index is not followed: once the array is found, "smbios[2].type" counts as given.
    if (end == std::string::npos || field[end] == '[') return true;
    start = end + 1;
  }
  // An empty path, the whole board, ends up here without a step.
  return true;
}

// Writes the keys BoardFromJson reads, except "variant": the inputs of pads 0 and 1 already carry
// it. A key added to one function belongs in the other.
json BoardToJson(const Board &b) {
  json j;
  j["name"] = b.name;
  // The ID and not a series name, because it can express chipsets other than H and LP.
  j["pch"] = {{"device_id", Hex(b.lpcDeviceId, 4)}};
  // Starts as an object because a default json is null: a board without pads must write {}, which
  // NumberedItems accepts, and not null, which it refuses. The other keyed sections do the same.
  json pads = json::object();
  for (auto &[n, p] : b.pads)
    pads[std::to_string(n)] = {{"owner", p.owner}, {"input", p.input}, {"cfg_lock", p.cfgLock},
                               {"output_lock", p.outputLock}};
  j["gpio_pads"] = pads;
  json sio = json::object();
  for (auto &[r, v] : b.superIo) sio[Hex(r, 2)] = Hex(v, 2);
  j["super_io"] = sio;
  if (b.setup) {
    // Read back as a patch over the built-in variable: bytes that are 0 here
    // but not there must be named too.
    const std::vector<uint8_t> builtIn = DefaultBoard().setup->data;
    json bytes = json::object();
    for (size_t i = 0; i < b.setup->data.size(); i++)
      if (b.setup->data[i] || (i < builtIn.size() && builtIn[i])) bytes[Hex(i, 4)] = Hex(b.setup->data[i], 2);
    j["setup"] = {{"size", b.setup->data.size()}, {"attributes", b.setup->attributes}, {"bytes", bytes}};
  } else {
    j["setup"] = nullptr;
  }
  json records = json::array();
  for (auto &r : b.smbios) {
    json fields = json::object();
    // Undoes ReadRecord's shift by the 4-byte header: r.fields[5] is written as offset "9", and
    // six bytes give length 10. Zeros can be omitted because the length is always written.
    for (size_t i = 0; i < r.fields.size(); i++)
      if (r.fields[i]) fields[std::to_string(i + 4)] = r.fields[i];
    records.push_back({{"type", r.type}, {"handle", Hex(r.handle, 4)}, {"length", r.fields.size() + 4},
                       {"fields", fields}, {"strings", r.strings}});
  }
  j["smbios"] = records;
  auto lan = [](const std::optional<LanController> &c) -> json {
    // null is what ReadLan takes for an absent controller.
    if (!c) return nullptr;
    return {{"model", Hex(c->deviceId, 4).substr(2)}, {"mac", FormatMac(c->mac.data())},
            {"bar0", Hex(c->bar0, 8)}, {"command", Hex(c->command, 2)}};
  };
  j["lan"] = {{"first", lan(b.lan1)}, {"first_address", FormatPciAddress16(b.lan1Address)},
              {"second", lan(b.lan2)}, {"second_bridge", FormatPciAddress16(b.lan2Bridge)},
              {"second_bus", b.lan2Bus}};
  json pcd = json::object();
  // A value the board does not hold is left out, not written as null, which Uint would refuse on
  // reading.
  if (b.pcd484) pcd["484"] = Hex(*b.pcd484);
  if (b.pcd485) pcd["485"] = Hex(*b.pcd485);
  j["pcd"] = pcd;
  if (b.rootPort.state == RootPortState::Absent) {
    j["root_port"] = nullptr;
  } else {
    std::string id = fmt::format("{:04X}:{:04X}", b.rootPort.deviceVendor, b.rootPort.deviceId);
    json buses = nullptr;
    // The braces make a two-element JSON array, the [secondary, subordinate] form; without buses
    // the value stays null.
    if (b.rootPort.buses) buses = {b.rootPort.buses->first, b.rootPort.buses->second};
    j["root_port"] = {{"below", RootPortName(b.rootPort.state)}, {"buses", buses}, {"device_id", id}};
  }
  j["platform_flags"] = b.platformFlags ? json(HexBytes(*b.platformFlags)) : json(nullptr);
  j["producers"] = {{"smbios", b.producers.smbios}, {"smbios_edit", b.producers.smbiosEdit},
                    {"pcd", b.producers.pcd}, {"platform_flags", b.producers.platformFlags},
                    {"setup_item", b.producers.setupItem}};
  j["platform_flags_record"] = b.platformFlagsRecord;
  j["skip_hob"] = b.skipHob;
  j["dxe_interrupts"] = b.dxeInterrupts;
  j["pm_timer_ticks_per_read"] = b.pmTicksPerRead;
  // The enum values index the name tables unchecked, so each must have a name there; the two bools
  // pick index 0 or 1.
  j["device_faults"] = {{"sideband", kSidebandFaultNames[(int)b.faults.sideband]},
                        {"pm_timer", kPmTimerFaultNames[(int)b.faults.pmTimer]},
                        {"gpio_registers", kRegisterFaultNames[b.faults.gpioRegistersAllOnes]},
                        {"lan_registers", kRegisterFaultNames[b.faults.lanRegistersAllOnes]}};
  j["boots"] = b.boots;
  return j;
}

void to_json(json &j, const Board &b) { j = BoardToJson(b); }
// The former content of `b` is replaced and not used as the base of the merge.
void from_json(const json &j, Board &b) { b = BoardFromJson(j); }

// Checks while parsing what the finished document no longer shows: a key given twice survives
// there only once. `source` stands in front of each error.
json ParseBoardText(std::string_view text, const std::string &source) {
  // The parser takes a NUL byte for the end of the text: whatever follows it
  // would be dropped without a word.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    size_t line = 1 + std::count(text.begin(), text.begin() + (long)nul, '\n');
    size_t lineStart = text.rfind('\n', nul);
    size_t column = nul - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    throw BoardError(fmt::format("{}: line {}, column {}: a NUL byte; a board file is JSON text alone", source,
                                 line, column));
  }
  // Where the parser stands: one frame per open object or array, with the key
  // or element it is in, so that a key given twice is named by its path.
  struct Frame {
    bool object;
    // Used by objects only, as `index` is by arrays.
    std::set<std::string> keys;
    std::string key;
    size_t index = 0;
  };
  std::vector<Frame> open;
  auto path = [&] {
    std::string p = "board";
    // Leaves out the innermost frame, whose `key` is still the previous one when a duplicate turns
    // up; the message names the duplicate itself. A second "type" in the first SMBIOS record gives
    // "board.smbios[0]".
    for (size_t i = 0; i + 1 < open.size(); i++)
      p += open[i].object ? "." + open[i].key : "[" + std::to_string(open[i].index) + "]";
    return p;
  };
  // Advances the enclosing array's index after each finished element; in an object or at the top
  // level there is nothing to count.
  auto elementDone = [&] {
    if (!open.empty() && !open.back().object) open.back().index++;
  };
  // The parser keeps its own stack, but a value nested without end would
  // still cost memory and time for nothing a board needs.
  auto callback = [&](int d, json::parse_event_t event, json &parsed) {
    if (d > (int)kMaxBoardNesting)
      throw BoardError(fmt::format("{}: nested deeper than {} levels", source, kMaxBoardNesting));
    switch (event) {
      case json::parse_event_t::object_start: open.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: open.push_back({false, {}, {}}); break;
      case json::parse_event_t::key: {
        // The parser would keep one of the two values and drop the other unseen.
        const std::string &key = parsed.get_ref<const std::string &>();
        if (!open.back().keys.insert(key).second)
          throw BoardError(fmt::format("{}: {}: field {} is given twice", source, path(), Quote(key)));
        open.back().key = key;
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Popped first, so that elementDone counts the closed value in the array around it and not
        // in itself.
        open.pop_back();
        elementDone();
        break;
      case json::parse_event_t::value: elementDone(); break;
    }
    // Keeps the value; false would make the parser discard it.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception &e) {
    // Syntax errors (text after the document among them) and numbers too
    // large for any field (out_of_range) both land here. nlohmann's message
    // carries its own "[json.exception...]" tag; keep the part that says what
    // and where.
    std::string what = e.what();
    // rfind from position 0 tests for a prefix. "[json.exception.parse_error.101] parse error at
    // ..." loses everything up to and including "] "; a message without the tag stays whole.
    auto tag = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) what.erase(0, tag + 2);
    throw BoardError(source + ": not valid JSON: " + Printable(what));
  }
}

}  // namespace boot
