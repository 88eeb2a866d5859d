// The modules' firmware images as Modules, on the emulator back-end (sim/emu)
// against the same simulated board, cores and producers as the host builds:
// BoardInitPei executed in place from flash, the DXE drivers at bases of
// their own in one emulated processor. Also the one place that makes either
// implementation for a source of modules (LoadModules).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/host_modules.h"
#include "sim/board/modules.h"
#include "sim/emu/dxe_images.h"
#include "sim/emu/pei_image.h"

namespace boot {

class ImageModules : public Modules {
 public:
  // The images of imageDir that `load` names, for the machine: BoardInitPei
  // on core, loaded at its first use; the DXE drivers now, in one processor
  // that claims the machine's module code. An image that cannot be loaded
  // leaves its module without an entry point (LoadError says why); a map
  // beside an image that is another image's is a host::FormatError.
  ImageModules(sim::Machine &machine, sim::PeiCore *core, std::string imageDir,
               std::vector<Module> load = {std::begin(kAllModules), std::end(kAllModules)});
  Backend backend() const override { return Backend::Image; }
  uint64_t Entry(Module m) override;
  std::string LoadError(Module m) const override;
  uint64_t Symbol(Module m, const char *name, const void *linked = nullptr) override;
  std::optional<sim::Origin> OriginOf(uint64_t address) const override;
  std::optional<sim::Origin::Source> DefinitionOf(uint64_t address) const override;
  uint32_t RunPeiEntry() override;
  BoardInfoAnswers ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall) override;
  std::vector<uint32_t> BoardInfoWords(size_t count) override;
  uint32_t GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag) override;
  uint8_t GetVariantStrap() override;
  FlashFacts PeiFlashFacts() const override;
  uint64_t DxeInstructions() const override { return dxe_ ? dxe_->cpu().instructionsExecuted : 0; }
  void FillStack(uint8_t byte) override;
  void Restart() override;

  // The emulator under the modules, for a harness that reaches past them
  // (budgets, fast-reset checkpoints, coverage): null where not loaded.
  emu::PeiImage *Pei();
  // Lowers BoardInitPei's budgets per call and per repeated access (emu::Cpu)
  // to `instructions`, for a program whose boards make no long sideband wait.
  void SetPeiCallBudget(uint64_t instructions);
  emu::DxeImages *Dxe() { return dxe_.get(); }
  const emu::GuestImage *Image(Module m);

 private:
  bool Loads(Module m) const;
  emu::PeiImage &LoadedPei();

  sim::Machine &machine_;
  sim::PeiCore *core_;
  std::string dir_;
  std::vector<Module> load_;
  std::unique_ptr<emu::PeiImage> pei_;
  bool peiTried_ = false;
  std::unique_ptr<emu::DxeImages> dxe_;
  const emu::GuestImage *dxeImage_[2] = {nullptr, nullptr};
  std::string errors_[3];
  std::optional<uint8_t> stackFill_;
  uint64_t peiCallBudget_ = 0;  // 0: the emulator's
};

// Checks the maps and debug twins beside the three images of a folder before
// anything runs: each image that reads for its slot and has a map must be that
// map's (emu::CheckMap), and a twin must be its twin (emu::LinesFor); throws
// host::FormatError naming the map or twin. An image that does not read is
// left for its load to report.
void CheckMapsAndTwins(const std::string &imageDir);

// Where a boot's or a test's modules come from.
struct ModuleSource {
  Backend backend = Backend::Image;
  std::string imageDir;  // Image: the folder of the .efi files and their maps
  // Image: the folder as a report names it (as the user gave it); empty for
  // the build's own images, which a report names as such.
  std::string shownAs;
  HostBuilds host;  // HostBuild
  // Image: BoardInitPei's budgets per call (ImageModules::SetPeiCallBudget);
  // 0 keeps the emulator's, which allow the longest wait the module can make.
  uint64_t peiCallBudget = 0;
};

// The files a boot on a source reads, each with what it is for a message
// ("the image BoardInitDxe.efi", its map, a host build's shared object), so
// that no output of the boot replaces one of them.
struct SourceFile {
  std::string what, path;
};
std::vector<SourceFile> SourceFiles(const ModuleSource &source);

// Makes the modules of a source for a machine (core: its PEI core, or null).
// For the images, those of `load`; the host builds load what `host` names.
std::shared_ptr<Modules> LoadModules(const ModuleSource &source, sim::Machine &machine, sim::PeiCore *core,
                                     std::vector<Module> load = {std::begin(kAllModules), std::end(kAllModules)});
ModulesLoader LoaderFor(const ModuleSource &source, std::vector<Module> load);

}  // namespace boot
