// The modules' host builds as Modules: the ones this program links in (their
// names handed over by the program, which the linker resolved) and the DXE
// drivers' shared objects, each loaded as an object of its own so that its
// module-wide names stay its own. BoardInitPei's host build is 32-bit: a
// 64-bit program runs it in a process of its own (pei_process.h).
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/modules.h"

namespace boot {

// A DXE driver's host build, loaded as its own object. Each load starts with
// the image's initial data.
class LoadedModule {
 public:
  // Throws RunError when the object cannot be loaded or has no entryName.
  LoadedModule(const std::string &path, const char *entryName);
  ~LoadedModule();
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;

  bool Contains(const void *address) const;
  // A symbol of the module (e.g. its protocol record), or nullptr.
  void *Symbol(const char *name) const;
  // Where an address of the object lies: its file, the offset and the function.
  std::optional<sim::Origin> OriginOf(const void *address) const;
  // True when the object is still in memory after every handle to it closed:
  // its data would carry over into the next load.
  static bool StillLoaded(const std::string &path);

  void *entry = nullptr;

 private:
  void *handle_ = nullptr;
  void *base_ = nullptr;
  std::string file_;
};

// Where a program has the host builds.
struct HostBuilds {
  // A module linked into this program: the names its callers use, each with
  // the module's own address (its entry point among them, under EntryName),
  // and how to forget its module-wide state as a fresh load would have it.
  struct Linked {
    Module module;
    std::map<std::string, const void *> symbols;
    std::function<void()> forget;
  };
  std::vector<Linked> linked;
  // The DXE drivers' shared objects, for those not linked in; empty: none.
  std::string boardInitDxe, setupItemDxe;
  // BoardInitPei's 32-bit process, for a 64-bit program: the user-mode
  // emulator and simboot-pei.
  std::string qemu, peiProgram;
};

class HostModules : public Modules {
 public:
  // Forgets the linked modules' state and loads the shared objects named;
  // throws RunError when one cannot be loaded. core: the machine's PEI core,
  // for BoardInitPei's calls.
  HostModules(sim::Machine &machine, sim::PeiCore *core, const HostBuilds &builds);
  Backend backend() const override { return Backend::HostBuild; }
  uint64_t Entry(Module m) override;
  std::string LoadError(Module m) const override;
  uint64_t Symbol(Module m, const char *name, const void *linked = nullptr) override;
  std::optional<sim::Origin> OriginOf(uint64_t address) const override;
  uint32_t RunPeiEntry() override;
  BoardInfoAnswers ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall) override;
  std::vector<uint32_t> BoardInfoWords(size_t count) override;
  uint32_t GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag) override;
  uint8_t GetVariantStrap() override;
  void FillStack(uint8_t byte) override;
  void Restart() override;

  // After the modules are gone: a shared object still in memory would start
  // the next boot with this one's module-wide state. Throws RunError.
  static void CheckUnloaded(const HostBuilds &builds);

 private:
  const HostBuilds::Linked *LinkedModule(Module m) const;
  const LoadedModule *Object(Module m) const;
  // BoardInitPei's installed PPI, found without a service call; null if none.
  void *InstalledPpi() const;

  sim::Machine &machine_;
  sim::PeiCore *core_;
  HostBuilds builds_;
  std::unique_ptr<LoadedModule> boardInitDxe_, setupItemDxe_;
};

}  // namespace boot
