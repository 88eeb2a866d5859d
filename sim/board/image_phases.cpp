/*
 * Runs the firmware images through both boot phases on the emulator. RunPeiImage builds a board
 * and a PEI core, loads the image, calls its entry point, lets a consumer ask for the PPI, and
 * collects a result even when one of these steps failed. For DXE, ImageDriverLoader returns a
 * factory whose object holds both driver images and answers for their entry points, symbols and
 * addresses; OriginsOf uses such an object to place a trace's addresses.
 */
#include "sim/board/image_phases.h"

#include "sim/emu/dxe_images.h"
#include "sim/emu/pei_image.h"
#include "sim/pei_core.h"
#include "sim/board/sim_board.h"

namespace boot {

namespace {

// A 32-bit EFI status: an image that is missing or cannot run, and an entry
// point that did not return.
constexpr uint32_t kLoadError32 = 0x80000001, kAborted32 = 0x80000015;

// Both drivers share one emu::DxeImages and have one slot each in loaded_ and errors_. A failed
// load leaves the slot's pointer null, so whatever goes through the pointer tests it first.
class ImageDxeDrivers : public DxeDrivers {
 public:
  ImageDxeDrivers(sim::Machine &machine, const std::string &imageDir) : images_(machine) {
    const char *files[2] = {"BoardInitDxe.efi", "SetupItemDxe.efi"};
    for (int i = 0; i < 2; i++) {
      // Each load has its own try, so a first driver that fails does not keep the second from
      // loading.
      try {
        loaded_[i] = &images_.Load(imageDir + "/" + files[i]);
      } catch (const emu::LoadError &e) {
        errors_[i] = e.what();
      }
    }
  }
  sim::DxeCore::ImageEntry Entry(DxeDriver d) const override {
    const emu::GuestImage *image = loaded_[Index(d)];
    return image ? images_.Entry(*image) : nullptr;
  }
  std::string LoadError(DxeDriver d) const override { return errors_[Index(d)]; }
  std::string ModuleOf(uint64_t address) const override {
    for (auto *image : loaded_)
      if (image && image->Contains(address)) return image->name.substr(0, image->name.rfind(".efi"));
    return "?";
  }
  std::string FunctionAt(uint64_t address) const override {
    for (auto *image : loaded_)
      if (image && image->Contains(address)) {
        std::string fn = image->symbols.Describe((uint32_t)(address - image->base));
        // Cuts at the last '+', so a text like "Foo+0x1c" gives "Foo"; with no '+', rfind returns
        // npos and the whole text stays.
        if (!fn.empty()) return fn.substr(0, fn.rfind('+'));
      }
    return emu::Hex(address);
  }
  void *Symbol(DxeDriver d, const char *name) const override {
    const emu::GuestImage *image = loaded_[Index(d)];
    // An offset of 0 counts as not found, and an absent image gives 0 too, which keeps the next
    // line from dereferencing null.
    uint32_t rva = image ? image->symbols.Rva(name) : 0;
    return rva ? image->host + rva : nullptr;
  }
  std::string Where(uint64_t address) const override {
    for (auto *image : loaded_)
      if (image && image->Contains(address)) return image->Where(address);
    return {};
  }

 private:
  // The slot numbers must follow the order of the constructor's files array.
  static int Index(DxeDriver d) { return d == DxeDriver::BoardInitDxe ? 0 : 1; }
  emu::DxeImages images_;
  const emu::GuestImage *loaded_[2] = {nullptr, nullptr};
  std::string errors_[2];
};

}  // namespace

PeiImageResult RunPeiImage(const Board &board, const std::string &imageDir, uint64_t callBudget) {
  SimBoard hw(board);
  sim::VariableStore variables = BoardVariables(board);
  sim::PeiCore core(hw.machine, &variables);
  PeiImageResult out;
  PeiResult &r = out.pei;
  // Declared after hw and core, which it is built on, so that it is destroyed before them.
  std::unique_ptr<emu::PeiImage> image;
  try {
    image = std::make_unique<emu::PeiImage>(hw.machine, core, imageDir + "/BoardInitPei.efi");
  } catch (const std::runtime_error &e) {  // LoadError, or an emulator that cannot be set up
    r.errors.push_back(e.what());
    r.entryStatus = kLoadError32;
  }
  if (image && callBudget) image->cpu().instructionBudget = image->cpu().repeatBudget = callBudget;
  if (image) {
    hw.machine.Note("PEI: BoardInitPeiEntry");
    // Set before the call, so that this status stands if RunEntry throws instead of returning one.
    r.entryStatus = kAborted32;
    try {
      r.entryStatus = image->RunEntry();
    } catch (const emu::GuestError &e) {
      r.errors.push_back(e.what());
    }
    // The consumer still looks for the PPI: the entry point may have installed it before it failed.
    hw.machine.Note("PEI: consumer of BOARD_INFO_PPI");
    // The answers are copied only once the whole call has returned: if it throws, the PPI fields
    // keep their defaults, even if the PPI had been located.
    try {
      auto info = image->ConsumeBoardInfo([&](const char *fn) { hw.machine.Note(std::string("PEI: ") + fn); });
      r.ppiLocated = info.located;
      r.boardValueStatus = info.status;
      r.boardValue = info.value;
      r.boardFlag = info.flag;
      r.variantStrap = info.variantStrap;
    } catch (const emu::GuestError &e) {
      r.errors.push_back(e.what());
    }
    r.flashWritesDropped = image->cpu().flashWritesDropped();
    out.imageUnchanged = image->ImageUnchanged();
    out.instructions = image->cpu().instructionsExecuted;
    for (auto &e : hw.machine.trace)
      if (e.origin && !r.origins.count(e.origin)) r.origins[e.origin] = image->cpu().Where(e.origin);
  }
  CollectPeiResult(r, board, hw, core);
  return out;
}

DxeDriverLoader ImageDriverLoader(const std::string &imageDir) {
  return [imageDir](sim::Machine &machine) -> std::unique_ptr<DxeDrivers> {
    return std::make_unique<ImageDxeDrivers>(machine, imageDir);
  };
}

// Each address is looked up once, at its first entry. One that lies in neither driver is still
// kept, with an empty text.
std::map<uint64_t, std::string> OriginsOf(const std::vector<sim::TraceEntry> &trace, const DxeDrivers &drivers) {
  std::map<uint64_t, std::string> out;
  for (auto &e : trace)
    if (e.origin && !out.count(e.origin)) out[e.origin] = drivers.Where(e.origin);
  return out;
}

}  // namespace boot
