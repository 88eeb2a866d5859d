/*
 * Connects the emulated processor of one boot phase to a gdb session. The constructor prepares the
 * phase's images so that gdb can be told about them before they load; Start then holds the first
 * exchange, and later stops are translated into a gdb::Stop and handed to Serve, which returns how
 * to go on. Breakpoints, watches and watched ports are recorded here as well as set in the
 * processor, so Attached can set them again in the next one. A null cpu_ means that no processor
 * of the phase runs, and requests from gdb must cope with that.
 */
#include "tools/boot/gdb/board_debugger.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/file_io.h"
#include "host/hex.h"
#include "sim/board/cleanup.h"
#include "sim/emu/pei_image.h"
#include "tools/boot/gdb/symbol_file.h"

namespace boot {

namespace {

using host::Hex;

// Falls back to the path as given when it cannot be resolved, for instance because nothing exists
// there.
std::string Absolute(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool IsFile(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string XmlEscape(const std::string &text) {
  std::string out;
  for (char c : text) switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  return out;
}

// The default is meant for the access watch. Breakpoint kinds would land there too, but Apply,
// Unapply and SameHook ask only once they have ruled those out.
emu::Access AccessOf(gdb::PointKind kind) {
  switch (kind) {
    case gdb::PointKind::WriteWatch: return emu::Access::Write;
    case gdb::PointKind::ReadWatch: return emu::Access::Read;
    default: return emu::Access::Any;
  }
}

bool IsBreakpoint(gdb::PointKind kind) { return kind == gdb::PointKind::Software || kind == gdb::PointKind::Hardware; }

// The map's functions as a symbol file in the temporary folder, registered
// for the clean-up; "" when there is no map, it is not the image's (the boot
// refuses it), or there is no room.
std::string WriteSymbolFile(const std::string &imagePath, const host::PeImage &pe, int &slot) {
  emu::SymbolMap map;
  try {
    map = emu::MapFor(pe, imagePath);
  } catch (const std::exception &) {
    return "";
  }
  if (map.Functions().empty()) return "";
  bool x64 = pe.machine == host::MACHINE_X64;
  std::vector<SymbolFileFunction> functions;
  // The range handed to SymbolFile runs from the lowest section to the end of the image, at the
  // base the image was linked for. With imageBase 0x10000, a first section at 0x1000 and
  // sizeOfImage 0x5000 it is 0x11000 to 0x15000. Where the image really lies is told to gdb
  // separately, by ExecOffset and Libraries.
  uint32_t first = UINT32_MAX;
  for (auto &s : pe.sections) first = std::min(first, s.virtualAddress);
  for (auto &f : map.Functions())
    functions.push_back({pe.imageBase + f.rva, f.size, GdbFunctionName(f.name, x64)});
  std::vector<uint8_t> bytes = SymbolFile(x64, pe.imageBase + first, pe.imageBase + pe.sizeOfImage, functions);
  const char *tmp = std::getenv("TMPDIR");
  std::string name = "-" + imagePath.substr(imagePath.rfind('/') + 1) + ".symbols";
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/simboot-gdb-XXXXXX" + name;
  // mkstemps replaces the six X in place, so it needs the writable buffer of path, and the length
  // of the suffix after them to find them. Afterwards path holds the real file name.
  int fd = mkstemps(path.data(), (int)name.size());
  if (fd < 0) return "";
  bool written = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  close(fd);
  // A short write and a failed registration both end with a negative slot. The file is then
  // removed here, because the destructor deletes only files that have a slot.
  slot = written ? AddCleanupPath(path.c_str()) : -1;
  if (slot < 0) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

constexpr const char *kHelp =
    "monitor commands of simboot --gdb:\n"
    "  help                     this list\n"
    "  trace [N]                the last N entries of the phase's trace (20 by default), repeats folded,\n"
    "                           each with the place in the image it came from\n"
    "  last-write ADDRESS       the last write in this boot to the port, register or byte at ADDRESS,\n"
    "                           with its phase and origin (while DXE is debugged, PEI's writes too)\n"
    "  watch-io PORT [r|w|rw]   stop after each read, write or either (the default) of an I/O port\n"
    "  unwatch-io PORT          stop watching the port\n"
    "  board                    the board description this boot runs (JSON, as --print-board)\n"
    "Numbers are decimal or hexadecimal after 0x.\n";

constexpr size_t kDefaultTraceEntries = 20;

// Splits at white space; a blank text gives no words, which Monitor answers with the help.
std::vector<std::string> Words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// An image that cannot be read, reserved or laid out is skipped without failing the constructor,
// so images_ may hold fewer entries than names, or none. Code that uses images_.front() has to
// check for that.
BoardDebugger::BoardDebugger(DebuggedPhase phase, const std::string &imagesDir, const Board &board,
                             gdb::Connection &connection)
    : phase_(phase), board_(board), session_(connection, *this) {
  session_.log = [this](const std::string &line) {
    if (log) log(line);
  };
  bool pei = phase == DebuggedPhase::Pei;
  // The order matters: ExecFile and ExecOffset take the first entry of images_, Libraries the ones
  // after it.
  std::vector<std::string> names = pei ? std::vector<std::string>{"BoardInitPei.efi"}
                                       : std::vector<std::string>{"BoardInitDxe.efi", "SetupItemDxe.efi"};
  for (auto &name : names) {
    std::string path = imagesDir + "/" + name;
    host::PeImage pe;
    try {
      pe = emu::ReadImage(path, pei ? host::MACHINE_I386 : host::MACHINE_X64);
    } catch (const std::exception &) {
      // The boot reports an image it cannot load; gdb just has no library for it.
      continue;
    }
    Image img;
    img.name = name;
    img.path = Absolute(path);
    img.imageBase = pe.imageBase;
    img.firstSection = UINT32_MAX;
    for (auto &s : pe.sections) img.firstSection = std::min(img.firstSection, s.virtualAddress);
    // Without sections the minimum would stay at UINT32_MAX and push the address Libraries reports
    // far past the image.
    if (pe.sections.empty()) img.firstSection = 0;
    // Whole pages, since this is also the size of the reservation. With 4 KiB pages a sizeOfImage
    // of 0x5210 becomes 0x6000.
    size_t size = emu::PageUp(pe.sizeOfImage);
    if (pei) {
      img.base = emu::kFlashBase;
    } else {
      // Kept until the image is loaded there, and again after it goes: the
      // place in the images' memory it takes without a debugger, where gdb
      // knows it before the load. Without it the image loads where it fits and
      // gdb learns its place at the load.
      img.reserved = sim::CoreBlock::Try(sim::Region::DxeImages, size, sim::kNoAccess, emu::kPage);
      if (!img.reserved) continue;
      img.base = reinterpret_cast<uint64_t>(img.reserved.get());
    }
    try {
      // Laid out for the base chosen above, so that ReadMemory can show gdb the code before the
      // image is loaded.
      host::Bytes laid = pe.Load(img.base);
      img.laid.assign(laid.begin(), laid.end());
    } catch (const std::exception &) {
      continue;
    }
    // Cuts the four characters of ".efi", which all the names above end in: BoardInitPei.efi gives
    // BoardInitPei.debug.efi. The twin is preferred, then a symbol file made from the map, then
    // the image itself, so symbols always names some file.
    std::string twin = path.substr(0, path.size() - 4) + ".debug.efi";
    if (IsFile(twin)) {
      img.symbols = Absolute(twin);
    } else {
      img.symbols = WriteSymbolFile(path, pe, img.symbolsSlot);
      if (img.symbols.empty()) img.symbols = img.path;
    }
    // Pads with zeros up to the page-rounded size. Place and Release recognise the reservation by
    // comparing sizes with laid.size(), so the two must be equal.
    img.laid.resize(size);
    images_.push_back(std::move(img));
  }
}

BoardDebugger::~BoardDebugger() {
  if (emu::Debugger::current == this) emu::Debugger::current = nullptr;
  for (auto &img : images_) {
    // Only a symbol file written by this object has a slot; otherwise symbols names one of the
    // user's own images, which must stay. The file is unlinked before its slot is given up, so it
    // is never on disk without being registered.
    if (img.symbolsSlot >= 0) {
      unlink(img.symbols.c_str());
      RemoveCleanupPath(img.symbolsSlot);
    }
  }
}

// Making this the current debugger comes first, then gdb gets its first stop, in which it can
// place breakpoints before any code runs. A step asked for here has no processor to go to yet, so
// it waits in pending_ until Attached passes it on.
void BoardDebugger::Start() {
  emu::Debugger::current = this;
  gdb::Stop stop;
  switch (Serve(stop)) {
    case emu::DebugResume::Step: pending_ = emu::DebugResume::Step; break;
    case emu::DebugResume::Continue: break;
  }
}

void BoardDebugger::Finished(int status) {
  if (detached_) return;
  try {
    session_.Exited(status);
  } catch (const gdb::StreamError &) {
    // gdb went first: nothing is left to tell.
  }
}

// Keeps a copy of the trace, because LastWrite searches it while DXE is debugged, when the PEI
// processor is no longer the one in cpu_.
void BoardDebugger::PeiFinished(const PeiResult &pei) {
  peiTrace_ = pei.trace;
  peiDone_ = true;
}

emu::Mode BoardDebugger::mode() const { return phase_ == DebuggedPhase::Pei ? emu::Mode::Ia32 : emu::Mode::X64; }

const gdb::Arch &BoardDebugger::arch() const { return phase_ == DebuggedPhase::Pei ? gdb::I386() : gdb::X86_64(); }

// Hands the stop to the session and turns gdb's answer into what the processor does next. After a
// detach it continues at once without touching the connection, so callers need not check detached_
// themselves.
emu::DebugResume BoardDebugger::Serve(const gdb::Stop &stop) {
  if (detached_) return emu::DebugResume::Continue;
  gdb::Resume how = gdb::Resume::Continue;
  try {
    how = session_.Stopped(stop);
  } catch (const gdb::StreamError &e) {
    Lost(e.what());
  }
  switch (how) {
    case gdb::Resume::Step: return emu::DebugResume::Step;
    case gdb::Resume::Detach: Detach(); return emu::DebugResume::Continue;
    case gdb::Resume::Kill:
      std::fputs("simboot: killed by the debugger; no report\n", stderr);
      ExitNow(130);
    case gdb::Resume::Continue: break;
  }
  return emu::DebugResume::Continue;
}

void BoardDebugger::Lost(const std::string &why) {
  std::fprintf(stderr, "simboot: --gdb: %s; the boot ends unfinished, no report\n", why.c_str());
  ExitNow(3);
}

void BoardDebugger::Detach() {
  detached_ = true;
  // The hooks in a running processor have to go as well as the lists below: it would otherwise go
  // on stopping at points gdb no longer knows. cpu_ is null when gdb detaches between processors.
  if (cpu_) cpu_->debug()->Clear();
  points_.clear();
  ports_.clear();
  pending_.reset();
  // Processors made from now on run as without a debugger.
  emu::Debugger::current = nullptr;
}

bool BoardDebugger::Interrupted() {
  if (detached_) return false;
  try {
    return session_.Interrupted();
  } catch (const gdb::StreamError &e) {
    Lost(e.what());
  }
}

void BoardDebugger::Attached(emu::Cpu &cpu) {
  if (detached_) return;
  cpu_ = &cpu;
  // Several points can need the same hook, and only the first of them sets it. A software and a
  // hardware breakpoint at 0x1000 are two entries in points_ but a single InsertBreakpoint,
  // matching what InsertPoint does while a processor runs.
  for (size_t i = 0; i < points_.size(); i++)
    if (std::none_of(points_.begin(), points_.begin() + i, [&](const Point &q) { return SameHook(q, points_[i]); }))
      Apply(points_[i]);
  for (auto &[port, access] : ports_) cpu.debug()->WatchPort(port, access);
  // A step left over from Start applies to the first processor only, hence the reset after it.
  if (pending_) cpu.debug()->Resume(*pending_);
  pending_.reset();
  // A Ctrl-C that came while no processor of the phase ran stops its first instruction.
  if (Interrupted()) cpu.debug()->interruptPending = true;
}

// Records where the image went, then stops with a library event so that gdb can ask for the list
// again and place breakpoints in the image before it runs. The record is kept up to date even
// after a detach; only the stop is left out.
void BoardDebugger::Loaded(emu::Cpu &cpu, const emu::GuestImage &image) {
  for (auto &img : images_)
    if (img.name == image.name) {
      // The image did not land where the constructor expected it. Both the base and the bytes are
      // replaced, since relocated code differs from one base to another.
      if (img.base != image.base) {
        img.base = image.base;
        img.laid.assign(image.host, image.host + image.mappedSize);
      }
      img.loaded = true;
    }
  if (detached_) return;
  gdb::Stop stop;
  stop.kind = gdb::Stop::Kind::Library;
  cpu.debug()->Resume(Serve(stop));
}

void BoardDebugger::Detached(emu::Cpu &cpu) {
  // The end of a processor other than the current one must not clear cpu_ or the loaded marks.
  // Once they are cleared, ReadMemory serves the stored bytes again and Place can hand out the
  // reservation for another load.
  if (cpu_ != &cpu) return;
  cpu_ = nullptr;
  for (auto &img : images_) img.loaded = false;
}

// Gives the load the memory reserved for this image, so it lands at the address gdb was already
// told. A different size, an image without a reservation, or one that is still loaded gets null.
void *BoardDebugger::Place(const std::string &imageName, size_t size) {
  for (auto &img : images_)
    if (img.name == imageName && img.reserved && size == img.laid.size() && !img.loaded) return img.reserved.get();
  return nullptr;
}

void BoardDebugger::Release(void *host, size_t size) {
  for (auto &img : images_)
    if (img.reserved.get() == host && size == img.laid.size()) {
      // Kept for the next boot's load; its pages given back, zero when next touched.
      if (madvise(host, size, MADV_DONTNEED) != 0) std::memset(host, 0, size);
      return;
    }
}

emu::DebugResume BoardDebugger::Stopped(emu::Cpu &cpu, const emu::DebugStop &why) {
  gdb::Stop stop;
  uint8_t pcBytes[8] = {};
  // In PEI only four bytes are read into the zeroed eight, so the upper half of pc is zero and the
  // comparisons with 64-bit addresses hold.
  cpu.debug()->ReadRegister(arch().registers[arch().pc].name, pcBytes, arch().bytes);
  uint64_t pc = 0;
  std::memcpy(&pc, pcBytes, arch().bytes);
  // The first comparison keeps the unsigned subtraction from wrapping. A watch of 4 bytes at
  // 0x1000 covers 0x1003 (3 < 4) but not 0x1004, and a point of length 0 still covers its own
  // address.
  auto has = [&](gdb::PointKind kind, uint64_t address) {
    return std::any_of(points_.begin(), points_.end(), [&](const Point &p) {
      return p.kind == kind && address >= p.address && address - p.address < std::max<uint64_t>(p.length, 1);
    });
  };
  switch (why.kind) {
    case emu::DebugStop::Kind::Interrupt: stop.signal = 2; break;
    case emu::DebugStop::Kind::Breakpoint:
      // Both kinds of breakpoint use the same hook, so the processor cannot say which one was hit.
      // It is reported as hardware only when a hardware point alone is there; with both, or
      // neither, it counts as software.
      stop.kind = !has(gdb::PointKind::Software, pc) && has(gdb::PointKind::Hardware, pc)
                      ? gdb::Stop::Kind::HardwareBreak
                      : gdb::Stop::Kind::SoftwareBreak;
      break;
    case emu::DebugStop::Kind::Step: break;
    case emu::DebugStop::Kind::Watch: {
      bool write = why.access == emu::Access::Write;
      gdb::PointKind exact = write ? gdb::PointKind::WriteWatch : gdb::PointKind::ReadWatch;
      // gdb is told the kind of watch it placed, not just the kind of access. A read at an address
      // that has only an access watch is therefore reported as AccessWatch, while a read watch
      // there takes precedence.
      stop.kind = has(exact, why.address) ? (write ? gdb::Stop::Kind::WriteWatch : gdb::Stop::Kind::ReadWatch)
                                          : gdb::Stop::Kind::AccessWatch;
      stop.address = why.address;
      break;
    }
    case emu::DebugStop::Kind::Port:
      // A watched port is not one of gdb's own watchpoints, so the details go out as console text
      // and the stop itself stays a plain one. A write two bytes wide shows as "write16 <- " and
      // the value.
      session_.Output("simboot: watched port " + Hex(why.address, 2) + ": " +
                      (why.access == emu::Access::Write ? "write" : "read") + std::to_string(why.width * 8) +
                      (why.access == emu::Access::Write ? " <- " : " -> ") + Hex(why.value) + "\n");
      break;
    case emu::DebugStop::Kind::Fault:
      stop.signal = 11;
      session_.Output("simboot: " + why.what + "\n");
      break;
  }
  return Serve(stop);
}

// Fills bits / 8 bytes of out: 4 for eip, 8 for rip, 10 for st0. A number past the table is
// refused.
bool BoardDebugger::ReadRegister(unsigned n, uint8_t *out) {
  if (n >= arch().registers.size()) return false;
  if (!cpu_) {
    // No processor of the phase yet, or no more: one at reset would read so.
    std::memset(out, 0, arch().registers[n].bits / 8);
    return true;
  }
  return cpu_->debug()->ReadRegister(arch().registers[n].name, out, arch().registers[n].bits / 8);
}

// Refused without a processor, unlike a read, since there is nowhere to keep the value.
bool BoardDebugger::WriteRegister(unsigned n, const uint8_t *in) {
  if (!cpu_ || n >= arch().registers.size()) return false;
  return cpu_->debug()->WriteRegister(arch().registers[n].name, in, arch().registers[n].bits / 8);
}

// Returns how many bytes could be read from the start of the range, stopping at the first one that
// neither the processor nor a stored image has. The source is chosen anew in each round, so one
// request may run from one into the other.
size_t BoardDebugger::ReadMemory(uint64_t address, uint8_t *out, size_t size) {
  size_t done = 0;
  while (done < size) {
    uint64_t at = address + done;
    if (cpu_) {
      if (size_t n = cpu_->debug()->Read(at, out + done, size - done)) {
        done += n;
        continue;
      }
    }
    // An image not loaded yet, or gone: its bytes as the load lays them out.
    auto img = std::find_if(images_.begin(), images_.end(), [&](const Image &i) {
      // While a loaded image has its processor, only the processor's memory counts. If it cannot
      // read an address there, the stored bytes must not stand in, as they may no longer match
      // what is in memory.
      return at >= i.base && at - i.base < i.laid.size() && !(i.loaded && cpu_);
    });
    if (img == images_.end()) break;
    // Limited to the end of this image. A request for 0x20 bytes that starts 0x10 before the end
    // copies 0x10 here, and the next round looks for the rest at the following address.
    size_t n = std::min<uint64_t>(size - done, img->laid.size() - (at - img->base));
    std::memcpy(out + done, img->laid.data() + (at - img->base), n);
    done += n;
  }
  return done;
}

// Writes go to the running processor alone; the stored image bytes that ReadMemory falls back on
// are left as they are.
std::string BoardDebugger::WriteMemory(uint64_t address, const uint8_t *data, size_t size) {
  if (!cpu_) return "no processor of the phase runs now";
  return cpu_->debug()->Write(address, data, size);
}

std::string BoardDebugger::Check(gdb::PointKind kind, uint64_t address, uint64_t length) const {
  bool ia32 = phase_ == DebuggedPhase::Pei;
  if (IsBreakpoint(kind)) return ia32 && address > 0xFFFFFFFF ? "beyond the 32-bit address space" : "";
  // Length 0 has to be refused before last is computed, because address + 0 - 1 would lie before
  // the range.
  if (!length || length > 0x10000) return "a watched range is 1 to 65536 bytes";
  uint64_t last = address + length - 1;
  // In PEI, 4 bytes at 0xFFFFFFFC end at 0xFFFFFFFF and pass, while 8 bytes end at 0x100000003 and
  // are refused. The first test catches ranges that wrap around 64 bits.
  if (last < address || (ia32 && last > 0xFFFFFFFF)) return "the range runs past the address space";
  return "";
}

// Tells whether two points come down to the same hook in the processor. Breakpoints need only the
// same address, whatever their kind or length; watches must also agree in length and access,
// because RemoveWatch is called with all three.
bool BoardDebugger::SameHook(const Point &a, const Point &b) {
  if (IsBreakpoint(a.kind) != IsBreakpoint(b.kind) || a.address != b.address) return false;
  return IsBreakpoint(a.kind) || (a.length == b.length && AccessOf(a.kind) == AccessOf(b.kind));
}

// InsertPoint asks with a point not yet in the list and RemovePoint with a copy of one already
// erased, so a match is always some other point. The address test matters only for a p that is
// itself an element of points_.
bool BoardDebugger::Shares(const Point &p) const {
  return std::any_of(points_.begin(), points_.end(), [&](const Point &q) { return &q != &p && SameHook(q, p); });
}

// Needs a processor: callers check cpu_ first, or have just set it. Returns the reason for a
// failure, or an empty string.
std::string BoardDebugger::Apply(const Point &p) {
  emu::CpuDebug *d = cpu_->debug();
  return IsBreakpoint(p.kind) ? d->InsertBreakpoint(p.address) : d->InsertWatch(p.address, p.length, AccessOf(p.kind));
}

void BoardDebugger::Unapply(const Point &p) {
  emu::CpuDebug *d = cpu_->debug();
  if (IsBreakpoint(p.kind))
    d->RemoveBreakpoint(p.address);
  else
    d->RemoveWatch(p.address, p.length, AccessOf(p.kind));
}

std::string BoardDebugger::InsertPoint(gdb::PointKind kind, uint64_t address, uint64_t length) {
  Point p{kind, address, length};
  if (std::string why = Check(kind, address, length); !why.empty()) return why;
  // The hook is set before the point is recorded, so one the processor refuses leaves no entry
  // behind. With no processor the point is only recorded, and Attached sets it later.
  if (cpu_ && !Shares(p))
    if (std::string why = Apply(p); !why.empty()) return why;
  points_.push_back(p);
  return "";
}

std::string BoardDebugger::RemovePoint(gdb::PointKind kind, uint64_t address, uint64_t length) {
  auto it = std::find_if(points_.begin(), points_.end(), [&](const Point &p) {
    return p.kind == kind && p.address == address && (IsBreakpoint(kind) || p.length == length);
  });
  if (it == points_.end()) return "none is placed there";
  // Copied because the erase invalidates the iterator. The erase has to come before Shares, which
  // would otherwise find the removed point in the list and leave its hook in place.
  Point p = *it;
  points_.erase(it);
  if (cpu_ && !Shares(p)) Unapply(p);
  return "";
}

// The phase's first image is gdb's program file, the others its libraries.
std::string BoardDebugger::Libraries() {
  std::string xml = "<library-list>\n";
  // The address is that of the first section, not of the image's header, matching where the
  // generated symbol file begins. With base 0x700000 and firstSection 0x1000 gdb is told 0x701000.
  for (size_t i = 1; i < images_.size(); i++)
    xml += "  <library name=\"" + XmlEscape(images_[i].symbols) + "\"><segment address=\"" +
           Hex(images_[i].base + images_[i].firstSection) + "\"/></library>\n";
  return xml + "</library-list>\n";
}

std::string BoardDebugger::ExecFile() { return images_.empty() ? "" : images_.front().symbols; }

std::optional<uint64_t> BoardDebugger::ExecOffset() {
  if (images_.empty()) return std::nullopt;
  // The distance from the linked addresses to the real ones: base 0x50000 and imageBase 0x10000
  // give 0x40000.
  return images_.front().base - images_.front().imageBase;
}

std::string BoardDebugger::Where(uint64_t origin) const {
  // Tested first because this value is a marker and not a code address the processor could look
  // up.
  if (origin == sim::Machine::kDebuggerOrigin) return "the debugger";
  if (cpu_) return cpu_->Where(origin);
  return Hex(origin);
}

std::string BoardDebugger::TraceText(size_t last) {
  if (!cpu_) return "no processor of the phase runs now: its trace is not at hand\n";
  const sim::Trace &trace = cpu_->machine().trace;
  // With 50 entries and last 20 this starts at entry 30. With only 5 it starts at 0, where a plain
  // subtraction would wrap.
  size_t from = trace.size() > last ? trace.size() - last : 0;
  std::string out;
  for (size_t i = from; i < trace.size(); i++) {
    const sim::TraceEntry &e = trace[i];
    out += "  " + e.ToString();
    if (e.origin) out += "  from " + Where(e.origin);
    out += "\n";
  }
  if (out.empty()) out = "the trace is empty\n";
  return out;
}

std::string BoardDebugger::LastWrite(uint64_t address) {
  // Searches from the newest entry back. A port has to match exactly, while a memory write matches
  // any byte it covered: one of 4 bytes at 0x1000 is found for 0x1003.
  auto find = [&](const sim::Trace &trace) -> const sim::TraceEntry * {
    for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
      if (it->kind == sim::TraceKind::IoWrite && it->address == address) return &*it;
      if (it->kind == sim::TraceKind::MmioWrite && address >= it->address && address - it->address < it->width)
        return &*it;
    }
    return nullptr;
  };
  bool dxe = phase_ == DebuggedPhase::Dxe;
  // The running phase is searched first, since in DXE anything it wrote is later than what PEI
  // wrote.
  if (cpu_)
    if (const sim::TraceEntry *e = find(cpu_->machine().trace))
      return std::string(dxe ? "DXE" : "PEI") + ": " + e->ToString() +
             (e->origin ? "  from " + Where(e->origin) : "") + "\n";
  if (dxe && peiDone_)
    if (const sim::TraceEntry *e = find(peiTrace_)) {
      // The processor that ran PEI is not at hand for Where, so the origin comes from what the
      // saved trace itself recorded.
      std::string from;
      if (e->origin == sim::Machine::kDebuggerOrigin) from = "the debugger";
      else if (const sim::Origin *o = peiTrace_.OriginOf(*e)) from = o->ToString();
      return "PEI: " + e->ToString() + (from.empty() ? "" : "  from " + from) + "\n";
    }
  return "no write to " + Hex(address) + " in this boot so far\n";
}

// Returns false for a command it refuses, with output holding the reason; on success output holds
// the answer. Nothing is changed before the arguments have passed their checks.
bool BoardDebugger::Monitor(const std::string &command, std::string &output) {
  std::vector<std::string> w = Words(command);
  auto number = [&](size_t i, uint64_t &v) { return i < w.size() && host::ParseNumber(w[i], v); };
  uint64_t v = 0;
  if (w.empty() || (w[0] == "help" && w.size() == 1)) {
    output = kHelp;
    return true;
  }
  if (w[0] == "trace" && w.size() <= 2) {
    // Stays at the default when no count is given; a count of 0 is refused just like text that is
    // not a number.
    uint64_t n = kDefaultTraceEntries;
    if (w.size() == 2 && (!number(1, n) || n == 0)) {
      output = "trace: '" + w[1] + "' is not a count of entries\n";
      return false;
    }
    output = TraceText((size_t)n);
    return true;
  }
  if (w[0] == "last-write" && w.size() == 2) {
    if (!number(1, v)) {
      output = "last-write: '" + w[1] + "' is not an address\n";
      return false;
    }
    output = LastWrite(v);
    return true;
  }
  if ((w[0] == "watch-io" && (w.size() == 2 || w.size() == 3)) || (w[0] == "unwatch-io" && w.size() == 2)) {
    // The range is checked before the cast to 16 bits, which would quietly turn 0x10080 into port
    // 0x80.
    if (!number(1, v) || v > 0xFFFF) {
      output = w[0] + ": '" + w[1] + "' is not a port (0 to 0xFFFF)\n";
      return false;
    }
    uint16_t port = (uint16_t)v;
    if (w[0] == "unwatch-io") {
      if (!ports_.erase(port)) {
        output = "unwatch-io: port " + Hex(port, 2) + " is not watched\n";
        return false;
      }
      if (cpu_) cpu_->debug()->UnwatchPort(port);
      output = "port " + Hex(port, 2) + " no longer watched\n";
      return true;
    }
    std::string how = w.size() == 3 ? w[2] : "rw";
    // An unknown word gives Any here, but the check that follows returns before it is used.
    emu::Access access = how == "r" ? emu::Access::Read : how == "w" ? emu::Access::Write : emu::Access::Any;
    if (how != "r" && how != "w" && how != "rw") {
      output = "watch-io: '" + how + "' is not r, w or rw\n";
      return false;
    }
    // Watching a port again replaces its earlier access. The entry is made even when no processor
    // runs, and Attached sets it in the next one.
    ports_[port] = access;
    if (cpu_) cpu_->debug()->WatchPort(port, access);
    output = "watching port " + Hex(port, 2) + " (" + how + ")\n";
    return true;
  }
  if (w[0] == "board" && w.size() == 1) {
    output = nlohmann::json(board_).dump(2) + "\n";
    return true;
  }
  // A known command with the wrong number of words: say how it is written.
  static const std::pair<const char *, const char *> kUsage[] = {
      {"help", "help"}, {"trace", "trace [N]"}, {"last-write", "last-write ADDRESS"},
      {"watch-io", "watch-io PORT [r|w|rw]"}, {"unwatch-io", "unwatch-io PORT"}, {"board", "board"}};
  for (auto &[name, usage] : kUsage)
    if (w[0] == name) {
      output = std::string(name) + ": written as '" + usage + "'; monitor help lists the commands\n";
      return false;
    }
  output = "unknown command '" + command + "'; monitor help lists the commands\n";
  return false;
}

}  // namespace boot
