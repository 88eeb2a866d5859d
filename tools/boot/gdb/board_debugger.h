// `simboot --gdb pei|dxe`: one boot phase's images on the emulator, debugged
// over the GDB remote protocol. The phase's processor is the target; before
// it exists and after it is gone the target is stopped outside the guest
// (no registers, the images' bytes from their files). The images' places are
// known before they load (BoardInitPei in flash; the DXE drivers in host
// memory kept for them from the start), so gdb reads their debug twins as
// libraries at connection time, and each load is a library event as well.
// An image without a twin gets a file of its map's function names instead
// (symbol_file.h), in the temporary folder while simboot runs.
// Breakpoints and watchpoints are the debugger's; each processor of the phase
// gets them when it is made (every boot of `--boots N`).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "sim/core_memory.h"
#include "sim/emu/cpu.h"
#include "sim/emu/debugger.h"
#include "tools/boot/gdb/session.h"

namespace boot {

enum class DebuggedPhase { Pei, Dxe };

class BoardDebugger : public emu::Debugger, public gdb::Target {
 public:
  // The images of the phase are read from imagesDir (their twins beside
  // them, NAME.debug.efi); one that cannot be read is left to the boot to
  // report, and gdb has nothing for it.
  BoardDebugger(DebuggedPhase phase, const std::string &imagesDir, const Board &board, gdb::Connection &connection);
  ~BoardDebugger() override;

  // Before the boot: answers the connection's opening until gdb lets the
  // boot go. From then on the phase's processors are debugged.
  void Start();
  // The boot is over with this exit status: gdb is told.
  void Finished(int status);
  // The PEI phase of the boot under way has ended (for last-write).
  void PeiFinished(const PeiResult &pei);
  // Lines about what gdb asked that could not be done.
  std::function<void(const std::string &)> log;

  // emu::Debugger
  emu::Mode mode() const override;
  void Attached(emu::Cpu &cpu) override;
  void Loaded(emu::Cpu &cpu, const emu::GuestImage &image) override;
  void Detached(emu::Cpu &cpu) override;
  emu::DebugResume Stopped(emu::Cpu &cpu, const emu::DebugStop &why) override;
  bool Interrupted() override;
  void *Place(const std::string &imageName, size_t size) override;
  void Release(void *host, size_t size) override;

  // gdb::Target
  const gdb::Arch &arch() const override;
  bool ReadRegister(unsigned n, uint8_t *out) override;
  bool WriteRegister(unsigned n, const uint8_t *in) override;
  size_t ReadMemory(uint64_t address, uint8_t *out, size_t size) override;
  std::string WriteMemory(uint64_t address, const uint8_t *data, size_t size) override;
  std::string InsertPoint(gdb::PointKind kind, uint64_t address, uint64_t length) override;
  std::string RemovePoint(gdb::PointKind kind, uint64_t address, uint64_t length) override;
  std::string Libraries() override;
  std::string ExecFile() override;
  std::optional<uint64_t> ExecOffset() override;
  bool Monitor(const std::string &command, std::string &output) override;

 private:
  struct Image {
    std::string name;       // BoardInitDxe.efi
    std::string path;       // the image file, absolute
    std::string symbols;    // what gdb reads for it: the twin, or a file of the map's functions
    int symbolsSlot = -1;   // that file's clean-up slot, when it is one of this program's
    uint64_t base = 0;      // where it lies (or will)
    uint64_t imageBase = 0; // its link address
    uint32_t firstSection = 0;
    std::vector<uint8_t> laid;  // its bytes as loaded at base
    sim::CoreBlock reserved;    // X64: the images' memory kept for it
    bool loaded = false;
  };
  struct Point {
    gdb::PointKind kind;
    uint64_t address, length;
  };
  // Serves gdb while stopped; returns how the guest goes on.
  emu::DebugResume Serve(const gdb::Stop &stop);
  [[noreturn]] void Lost(const std::string &why);
  void Detach();
  std::string Check(gdb::PointKind kind, uint64_t address, uint64_t length) const;
  std::string Apply(const Point &p);
  void Unapply(const Point &p);
  // Points that need the same hook: breakpoints at one address, watchpoints
  // of one range and access.
  static bool SameHook(const Point &a, const Point &b);
  bool Shares(const Point &p) const;  // another point needs its hook
  std::string Where(uint64_t origin) const;
  std::string TraceText(size_t last);
  std::string LastWrite(uint64_t address);

  DebuggedPhase phase_;
  Board board_;
  gdb::Session session_;
  std::vector<Image> images_;
  emu::Cpu *cpu_ = nullptr;
  bool detached_ = false;
  std::optional<emu::DebugResume> pending_;  // a step asked for before the processor existed
  std::vector<Point> points_;
  std::map<uint16_t, emu::Access> ports_;
  // The PEI phase of this boot, while the DXE phase is debugged.
  sim::Trace peiTrace_;  // with its entries' origins
  bool peiDone_ = false;
};

}  // namespace boot
