/*
 * Runs the modules' firmware images on the emulator, and picks between this back-end and the host
 * builds. The DXE drivers are loaded in the constructor and share one DxeImages, while
 * BoardInitPei is loaded by Pei() at the first request that needs it. Ordinary load failures are
 * kept as text for LoadError, and calls that need the PEI image turn them into a ModuleCodeError;
 * a FormatError goes straight to the caller. Stack fill and call budget are remembered, so they
 * may be set before the PEI image exists.
 */
#include "sim/board/image_modules.h"

#include <algorithm>

#include "host/debug_twin.h"
#include "host/format_error.h"

namespace boot {

namespace {

// Everything but BoardInitDxe maps to slot 1, so callers must sort out BoardInitPei first, as
// Image does.
int DxeIndex(Module m) { return m == Module::BoardInitDxe ? 0 : 1; }

}  // namespace

ImageModules::ImageModules(sim::Machine &machine, sim::PeiCore *core, std::string imageDir, std::vector<Module> load)
    : machine_(machine), core_(core), dir_(std::move(imageDir)), load_(std::move(load)) {
  for (Module m : {Module::BoardInitDxe, Module::SetupItemDxe}) {
    if (!Loads(m)) continue;
    try {
      // Made for the first driver wanted, so a machine that loads no DXE driver gets no DXE
      // emulator.
      if (!dxe_) dxe_ = std::make_unique<emu::DxeImages>(machine_);
      dxeImage_[DxeIndex(m)] = &dxe_->Load(dir_ + "/" + ImageFile(m));
    } catch (const host::FormatError &) {
      throw;
    } catch (const emu::LoadError &e) {
      // The loop goes on, so one driver that cannot be loaded does not keep the other from
      // loading.
      errors_[(int)m] = e.what();
    }
  }
}

bool ImageModules::Loads(Module m) const { return std::find(load_.begin(), load_.end(), m) != load_.end(); }

emu::PeiImage *ImageModules::Pei() {
  if (!peiTried_ && Loads(Module::BoardInitPei)) {
    // Set before the attempt: a failed load is not tried again, and its message stays for
    // LoadError.
    peiTried_ = true;
    if (!core_) {
      errors_[0] = "BoardInitPei needs a PEI core, and this machine runs none";
      return nullptr;
    }
    try {
      pei_ = std::make_unique<emu::PeiImage>(machine_, *core_, dir_ + "/" + ImageFile(Module::BoardInitPei));
      // Applies settings that arrived before the image was loaded; a budget of 0 means none was
      // set.
      if (stackFill_) pei_->FillStack(*stackFill_);
      if (peiCallBudget_) SetPeiCallBudget(peiCallBudget_);
    } catch (const host::FormatError &) {
      throw;
    } catch (const std::runtime_error &e) {  // LoadError, or an emulator that cannot be set up
      errors_[0] = e.what();
    }
  }
  return pei_.get();
}

void ImageModules::SetPeiCallBudget(uint64_t instructions) {
  peiCallBudget_ = instructions;
  if (pei_) pei_->cpu().instructionBudget = pei_->cpu().repeatBudget = instructions;
}

emu::PeiImage &ImageModules::LoadedPei() {
  if (emu::PeiImage *p = Pei()) return *p;
  throw sim::ModuleCodeError(LoadError(Module::BoardInitPei));
}

// Asking for BoardInitPei goes through Pei() and so may load it; Entry and Symbol inherit this.
const emu::GuestImage *ImageModules::Image(Module m) {
  if (m == Module::BoardInitPei) return Pei() ? &pei_->image() : nullptr;
  return dxeImage_[DxeIndex(m)];
}

uint64_t ImageModules::Entry(Module m) {
  const emu::GuestImage *image = Image(m);
  return image ? image->Entry() : 0;
}

// Does not trigger a load: for BoardInitPei the text stays empty until Pei() has tried and failed.
std::string ImageModules::LoadError(Module m) const {
  if (!Loads(m)) return std::string(ModuleName(m)) + " is not loaded here";
  return errors_[(int)m];
}

// The caller's linked address is ignored, as it belongs to host code. An RVA of 0 means not found;
// an RVA of 0x1A40 in an image based at 0x10000 gives 0x11A40.
uint64_t ImageModules::Symbol(Module m, const char *name, const void *) {
  const emu::GuestImage *image = Image(m);
  uint32_t rva = image ? image->symbols.Rva(name) : 0;
  return rva ? image->base + rva : 0;
}

// Uses pei_ directly, so a lookup never loads the PEI image. That emulator is asked first, and the
// DXE one if it has no answer.
std::optional<sim::Origin> ImageModules::OriginOf(uint64_t address) const {
  if (pei_)
    if (auto o = pei_->cpu().OriginOf(address)) return o;
  if (dxe_) return dxe_->cpu().OriginOf(address);
  return std::nullopt;
}

std::optional<sim::Origin::Source> ImageModules::DefinitionOf(uint64_t address) const {
  if (pei_)
    if (auto d = pei_->cpu().DefinitionOf(address)) return d;
  if (dxe_) return dxe_->cpu().DefinitionOf(address);
  return std::nullopt;
}

uint32_t ImageModules::RunPeiEntry() { return LoadedPei().RunEntry(); }

BoardInfoAnswers ImageModules::ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall) {
  emu::PeiImage::BoardInfo info = LoadedPei().ConsumeBoardInfo(beforeCall);
  // Filled by position, so the order must match the members of BoardInfoAnswers.
  return {info.located, info.status, info.value, info.flag, info.variantStrap};
}

std::vector<uint32_t> ImageModules::BoardInfoWords(size_t count) { return LoadedPei().BoardInfoWords(count); }

uint32_t ImageModules::GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag) {
  return LoadedPei().GetBoardValue(a, b, value, flag);
}

uint8_t ImageModules::GetVariantStrap() { return LoadedPei().GetVariantStrap(); }

Modules::FlashFacts ImageModules::PeiFlashFacts() const {
  if (!pei_) return {};
  return {pei_->cpu().flashWritesDropped(), pei_->ImageUnchanged(), pei_->cpu().instructionsExecuted};
}

// The byte is kept for a PEI image loaded later; emulators that exist already are filled at once.
void ImageModules::FillStack(uint8_t byte) {
  stackFill_ = byte;
  if (pei_) pei_->FillStack(byte);
  if (dxe_) dxe_->FillStack(byte);
}

void ImageModules::Restart() {
  if (pei_) pei_->Rewind();
  if (dxe_) dxe_->Rewind();
}

// Lists paths without checking that the files exist. The image back-end gives three for each
// module; the host builds give just the paths that are set.
std::vector<SourceFile> SourceFiles(const ModuleSource &source) {
  std::vector<SourceFile> out;
  if (source.backend == Backend::Image) {
    for (Module m : kAllModules) {
      const std::string path = source.imageDir + "/" + ImageFile(m);
      out.push_back({"the image " + ImageFile(m), path});
      out.push_back({"the map of " + ImageFile(m), emu::MapPathFor(path)});
      out.push_back({"the debug twin of " + ImageFile(m), host::DebugTwinPath(path)});
    }
    return out;
  }
  for (const std::string *p : {&source.host.boardInitDxe, &source.host.setupItemDxe})
    if (!p->empty()) out.push_back({"a host build's shared object", *p});
  for (const std::string *p : {&source.host.qemu, &source.host.peiProgram})
    if (!p->empty()) out.push_back({"a program the host builds' boot runs", *p});
  return out;
}

void CheckMapsAndTwins(const std::string &imageDir) {
  for (Module m : kAllModules) {
    const std::string path = imageDir + "/" + ImageFile(m);
    host::PeImage image;
    try {
      image = emu::ReadImage(path, m == Module::BoardInitPei ? host::MACHINE_I386 : host::MACHINE_X64);
    } catch (const emu::LoadError &) {
      // An image that cannot be read is skipped, and the remaining modules are still checked.
      continue;
    }
    // Both results are dropped, and nothing here catches what these calls throw, so a failure
    // reaches the caller.
    emu::MapFor(image, path);
    emu::LinesFor(image, path);
  }
}

std::shared_ptr<Modules> LoadModules(const ModuleSource &source, sim::Machine &machine, sim::PeiCore *core,
                                     std::vector<Module> load) {
  if (source.backend == Backend::Image) {
    auto modules = std::make_shared<ImageModules>(machine, core, source.imageDir, std::move(load));
    // With 0 the emulator keeps the budget it came with.
    if (source.peiCallBudget) modules->SetPeiCallBudget(source.peiCallBudget);
    return modules;
  }
  // The load list has no effect here: which host builds are used follows from source.host.
  return std::make_shared<HostModules>(machine, core, source.host);
}

ModulesLoader LoaderFor(const ModuleSource &source, std::vector<Module> load) {
  // Captures copies, so the loader may outlive the arguments and be called for several machines,
  // each getting its own modules.
  return [source, load](sim::Machine &machine, sim::PeiCore *core) {
    return LoadModules(source, machine, core, load);
  };
}

}  // namespace boot
