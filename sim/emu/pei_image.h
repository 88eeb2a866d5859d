// BoardInitPei's image on the simulated board: executed in place in 32-bit
// flat mode from a flash window below 4 GiB, against the simulated PEI core.
// The core keeps its own (64-bit) tables; this front presents them to the
// guest in their 32-bit layouts, in core memory of its own (the PEI front
// region): the services table, PPI descriptors, the read-only variable PPI
// and the word below the IDT that leads to the services. The core's HOB list
// and pool are core memory the guest sees at their own addresses, block by
// block as the core handed them out; its stack lies in core memory too.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/emu/cpu.h"
#include "sim/pei_core.h"

namespace emu {

constexpr uint64_t kFlashBase = 0xFFF00000;

class PeiImage {
 public:
  // Throws LoadError for an image that cannot run in the PEI slot.
  PeiImage(sim::Machine &machine, sim::PeiCore &core, const std::string &imagePath);
  ~PeiImage();
  PeiImage(const PeiImage &) = delete;
  PeiImage &operator=(const PeiImage &) = delete;

  // BoardInitPeiEntry(NULL, PeiServices). Throws GuestError.
  uint32_t RunEntry();

  // Another PEI module's view of BOARD_INFO_PPI: located through the core
  // (traced as such), its functions run in the guest.
  struct BoardInfo {
    bool located = false;
    uint32_t status = 0, value = 0;
    uint8_t flag = 0, variantStrap = 0;
  };
  // `beforeCall` runs before each of the PPI's functions with its name.
  BoardInfo ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall = {});

  // The installed BOARD_INFO_PPI as a test reads it, found without a service
  // call: `count` 32-bit words from the start of its record in guest memory,
  // or nothing when none is installed.
  std::vector<uint32_t> BoardInfoWords(size_t count);
  // The record's functions, run in the guest with the arguments given; the
  // outputs come back through guest memory. Throw GuestError without a record.
  uint32_t GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag);
  uint8_t GetVariantStrap();
  // Fills the guest stack, where the next call's locals will lie, with `byte`.
  void FillStack(uint8_t byte);

  // Fast reset between runs (fuzzing). Checkpoint, once after construction,
  // keeps the tables built for the guest; Rewind brings the front back to
  // that point for a machine and core rebuilt in the same storage as the ones
  // it was made with (the service stubs point into them) and forgets the
  // PPIs of the last run. Throws LoadError when the core is not where it was.
  // EndRun forgets them as soon as the run is over, before its core goes
  // (Rewind does it if not done).
  void Checkpoint();
  void EndRun();
  void Rewind();

  bool ImageUnchanged() const;
  const GuestImage &image() const { return *image_; }
  Cpu &cpu() { return cpu_; }

 private:
  uint64_t Guest(const void *host) const;                     // host pointer -> guest address
  void *Host(uint64_t guest, size_t size, bool write = false);  // guest address -> host pointer
  const EFI_PEI_SERVICES **HostServices(uint64_t ps);
  // Puts the guest's own pointer in place of the host's in the call just traced.
  void TraceGuestArg(size_t traceBefore, const char *service, size_t index, uint64_t value);
  uint32_t GuestPpi(void *ppi, const EFI_GUID &guid);
  uint32_t Status32(uint64_t status) const;
  uint32_t BoardInfoFunction(unsigned index);
  uint64_t ServiceStub(unsigned slot);
  void BuildTables();

  sim::Machine &machine_;
  sim::PeiCore &core_;
  sim::CoreBlock stack_;  // outlives the processor that maps it
  std::vector<sim::CoreBlock> tables_;
  Cpu cpu_;
  GuestImage *image_ = nullptr;
  std::vector<uint8_t> imageAsLoaded_;
  uint32_t servicesTable_ = 0, servicesCell_ = 0, idt_ = 0, variablePpi_ = 0;
  uint32_t scratch_ = 0;
  const EFI_PEI_SERVICES *hostServices_ = nullptr;
  void *hostVariablePpi_ = nullptr;
  std::deque<std::vector<EFI_PEI_PPI_DESCRIPTOR>> descriptorCopies_;
  std::map<const void *, uint32_t> descriptorGuest_;  // host copy -> guest descriptor
  std::map<const void *, uint32_t> hostPpis_;         // host PPI -> its 32-bit form
  // What a call through another services table or variable PPI than the
  // guest's is handed on with: the core refuses it.
  const EFI_PEI_SERVICES **bogusServices_ = nullptr;
  uintptr_t savedIdtBase_ = 0;
  uint16_t savedIdtLimit_ = 0;
  // A block of the front's tables: what the guest may do with it.
  uint8_t *Alloc(size_t size, uint32_t *guest, uint8_t access = sim::kRead);
};

}  // namespace emu
