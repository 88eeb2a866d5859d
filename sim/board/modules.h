// The three modules as everything that runs their code reaches them: the
// boot's phases, the tests, the fuzz targets and the benchmark. One interface
// with two implementations, the host builds (host_modules.h) and the firmware
// images on the emulator back-end (image_modules.h): choosing the back-end is
// choosing which one to make, and nothing else differs.
//
// A Modules object serves one machine (and, for BoardInitPei, its PEI core).
// It answers, per module, its entry point, a function or datum by name, calls
// into it, and where an address lies (sim::Origin).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/module_call.h"
#include "sim/origin.h"
#include "uefi/base.h"

namespace sim {
class PeiCore;
}

namespace boot {

enum class Module { BoardInitPei, BoardInitDxe, SetupItemDxe };
inline constexpr Module kAllModules[] = {Module::BoardInitPei, Module::BoardInitDxe, Module::SetupItemDxe};
const char *ModuleName(Module m);  // "BoardInitDxe"
std::string ImageFile(Module m);   // "BoardInitDxe.efi"
const char *EntryName(Module m);   // "BoardInitDxeEntry"

// The two implementations, by name: test parameters and the boot program's
// mode pick one.
enum class Backend { HostBuild, Image };
const char *BackendName(Backend b);  // "HostBuild", "Image"

// What another PEI module got from BOARD_INFO_PPI.
struct BoardInfoAnswers {
  bool located = false;
  uint32_t status = 0, value = 0;
  uint8_t flag = 0, variantStrap = 0;
};

class Modules {
 public:
  virtual ~Modules() = default;
  virtual Backend backend() const = 0;
  bool OnImage() const { return backend() == Backend::Image; }

  // The module's entry point as its core calls it (for a DXE driver, an
  // EFI_IMAGE_ENTRY_POINT); 0 when the module could not be loaded or is not
  // loaded here, and LoadError says why.
  virtual uint64_t Entry(Module m) = 0;
  virtual std::string LoadError(Module m) const = 0;
  // A function or datum of the module by name, at the address the simulated
  // cores see it (an image's from its linker map); 0 when the module has
  // none. `linked` is the module's own, where this program links its host
  // build in (its name then resolved by the linker).
  virtual uint64_t Symbol(Module m, const char *name, const void *linked = nullptr) = 0;
  // Where an address lies in module code; nothing for an address in none.
  virtual std::optional<sim::Origin> OriginOf(uint64_t address) const = 0;
  // Where the function at an address is defined, file and line: an image's
  // from its debug twin; none on a host build.
  virtual std::optional<sim::Origin::Source> DefinitionOf(uint64_t) const { return std::nullopt; }

  // Calls into BoardInitPei as its PEI core and another PEI module make them,
  // statuses in the 32-bit form the module returns. Module code that cannot
  // run to its end throws sim::ModuleCodeError. Its entry point, called
  // (NULL, PeiServices):
  virtual uint32_t RunPeiEntry() = 0;
  // BOARD_INFO_PPI located through the core (traced as another module's
  // call) and both functions called; beforeCall runs before each with its name.
  virtual BoardInfoAnswers ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall) = 0;
  // The installed record found without a service call: `count` 32-bit words
  // from its start, empty when none is installed.
  virtual std::vector<uint32_t> BoardInfoWords(size_t count) = 0;
  // The record's functions called directly; GetVariantStrap needs no entry on
  // a host build, whose record is a constant of the program.
  virtual uint32_t GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag) = 0;
  virtual uint8_t GetVariantStrap() = 0;

  // What the emulator alone tells of BoardInitPei's run from flash.
  struct FlashFacts {
    unsigned writesDropped = 0;  // writes into the image that flash dropped
    bool imageUnchanged = true;  // the image came through as loaded
    uint64_t instructions = 0;   // executed by its code
  };
  virtual FlashFacts PeiFlashFacts() const { return {}; }
  // Guest instructions the DXE drivers' code executed (host builds: 0).
  virtual uint64_t DxeInstructions() const { return 0; }

  // Fills the stack where the next call's locals will lie with `byte`: a
  // real stack holds what earlier code left, and a local read before it is
  // written must not find zeros.
  virtual void FillStack(uint8_t byte) = 0;
  // The modules as freshly loaded, for a machine and core rebuilt in the same
  // storage (a fuzz target's next input): the host builds' module-wide state
  // forgotten, the images' writable data and processors put back.
  virtual void Restart() = 0;

  // A function of a DXE driver called as its core calls it: through the
  // machine's module-code seam, which runs an image's code in the guest.
  template <class F, class... A>
  auto Call(sim::Machine &machine, Module m, const char *name, F linked, A... args) {
    return sim::CallModule(
        machine, reinterpret_cast<F>((uintptr_t)Symbol(m, name, reinterpret_cast<const void *>(linked))), args...);
  }

  // The origins of every entry of a trace, for the trace to keep.
  std::map<uint64_t, sim::Origin> OriginsOf(const std::vector<sim::TraceEntry> &trace) const;
  // The function at an address as reports name it: its name from the map, else
  // its place in its image, else the address itself.
  std::string FunctionName(uint64_t address) const;
  // "BoardInitDxe", "SetupItemDxe", or "?" for an address in no module.
  std::string ModuleOf(uint64_t address) const;
};

// Makes a machine's modules; the PEI core is that of the machine's PEI phase,
// null for a DXE phase. Shared: a fuzz target keeps one set for every input.
using ModulesLoader = std::function<std::shared_ptr<Modules>(sim::Machine &, sim::PeiCore *)>;

// A 32-bit EFI status as a program of this width holds it: the error bit
// moves to the top.
inline EFI_STATUS Status32ToNative(uint32_t status) {
  EFI_STATUS s = status & 0x7FFFFFFFu;
  if (status & 0x80000000u) s |= EFI_STATUS(1) << (8 * sizeof(EFI_STATUS) - 1);
  return s;
}

}  // namespace boot
