#include "sim/emu/pei_image.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstring>

#include "board/guids.h"

namespace emu {

namespace {

constexpr size_t kStackSize = 64 * 1024 + kPage;  // with its guard page
constexpr size_t kIdtEntries = 64;
constexpr size_t kHostSlotsOffset = sizeof(EFI_TABLE_HEADER);
constexpr size_t kSlots = (sizeof(EFI_PEI_SERVICES) - kHostSlotsOffset) / sizeof(void *);

// Turns a field's offset in the host table into an index that holds for both tables. With 8-byte
// host pointers, a field 16 bytes past the header is slot 2, which lies 8 bytes past the header in
// the guest's table.
constexpr unsigned Slot(size_t hostOffset) { return unsigned((hostOffset - kHostSlotsOffset) / sizeof(void *)); }
constexpr unsigned kInstallPpi = Slot(offsetof(EFI_PEI_SERVICES, InstallPpi));
constexpr unsigned kLocatePpi = Slot(offsetof(EFI_PEI_SERVICES, LocatePpi));
constexpr unsigned kGetHobList = Slot(offsetof(EFI_PEI_SERVICES, GetHobList));
constexpr unsigned kCreateHob = Slot(offsetof(EFI_PEI_SERVICES, CreateHob));
constexpr unsigned kAllocatePool = Slot(offsetof(EFI_PEI_SERVICES, AllocatePool));

// A value a host service leaves alone when it fails before its work.
void *const kUntouched = reinterpret_cast<void *>(uintptr_t(1));

}  // namespace

PeiImage::PeiImage(sim::Machine &machine, sim::PeiCore &core, const std::string &imagePath)
    : machine_(machine),
      core_(core),
      // The stack is served by the processor's stack window, not as a core's block.
      stack_(sim::CoreBlock::Try(sim::Region::PeiStack, kStackSize, sim::kNoAccess, kPage)),
      cpu_(machine, Cpu::Mode::Ia32, kFlashBase) {
  if (!stack_) throw LoadError("no room left in the PEI stacks' region for the guest's stack");
  cpu_.SetStack(stack_.bytes(), kStackSize);
  // The core's tables, HOB lists and pool, and this front's tables.
  cpu_.memory().MapCoreMemory(sim::Info(sim::Region::PeiTables).base, sim::Info(sim::Region::PeiStack).base);
  image_ = &cpu_.LoadImage(imagePath, kFlashBase, true);
  imageAsLoaded_.assign(image_->host, image_->host + image_->mappedSize);
  BuildTables();
  savedIdtBase_ = machine_.idtBase;
  savedIdtLimit_ = machine_.idtLimit;
  machine_.idtBase = idt_;
  machine_.idtLimit = kIdtEntries * 8 - 1;
}

PeiImage::~PeiImage() {
  if (machine_.idtBase == idt_) {
    machine_.idtBase = savedIdtBase_;
    machine_.idtLimit = savedIdtLimit_;
  }
}

uint8_t *PeiImage::Alloc(size_t size, uint32_t *guest, uint8_t access) {
  sim::CoreBlock block = sim::CoreBlock::Try(sim::Region::PeiFront, size, access, 8);
  if (!block) throw GuestError("PEI front: its tables' region is full");
  uint8_t *p = block.bytes();
  tables_.push_back(std::move(block));
  *guest = (uint32_t) reinterpret_cast<uintptr_t>(p);
  return p;
}

void PeiImage::BuildTables() {
  const EFI_PEI_SERVICES *host = *core_.Services();
  hostServices_ = host;
  uint8_t *table = Alloc(kHostSlotsOffset + 4 * kSlots, &servicesTable_);
  EFI_TABLE_HEADER hdr = host->Hdr;
  hdr.HeaderSize = uint32_t(kHostSlotsOffset + 4 * kSlots);
  std::memcpy(table, &hdr, sizeof hdr);
  auto *hostSlots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(host) + kHostSlotsOffset);
  for (unsigned i = 0; i < kSlots; i++) {
    uint32_t v = hostSlots[i] ? (uint32_t)ServiceStub(i) : 0;
    std::memcpy(table + kHostSlotsOffset + 4 * i, &v, 4);
  }
  uint8_t *cell = Alloc(4, &servicesCell_);
  std::memcpy(cell, &servicesTable_, 4);
  // The IA32 PEI core keeps the services pointer in the word below the IDT.
  uint32_t block = 0;
  uint8_t *idt = Alloc(8 + kIdtEntries * 8, &block);
  std::memcpy(idt + 4, &servicesCell_, 4);
  idt_ = block + 8;
  Alloc(8, &scratch_, sim::kReadWrite);
  uint32_t bogus = 0;
  bogusServices_ = reinterpret_cast<const EFI_PEI_SERVICES **>(Alloc(sizeof(void *), &bogus, sim::kNoAccess));

  if (void *hostVariables = core_.FindPpi(gEfiPeiReadOnlyVariable2PpiGuid)) {
    hostVariablePpi_ = hostVariables;
    auto *hv = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(hostVariables);
    uint32_t getVariable = (uint32_t)cpu_.AddStub("GetVariable", [this, hv]() -> uint64_t {
      uint32_t self = (uint32_t)cpu_.Arg(0), name = (uint32_t)cpu_.Arg(1), guid = (uint32_t)cpu_.Arg(2),
               attributes = (uint32_t)cpu_.Arg(3), sizeAddress = (uint32_t)cpu_.Arg(4),
               data = (uint32_t)cpu_.Arg(5);
      const CHAR16 *nameHost = nullptr;
      if (name) {
        size_t length = 0;
        for (uint16_t c = 1; c != 0 && length < 1024; length++) cpu_.Read(name + 2 * length, &c, 2);
        nameHost = static_cast<const CHAR16 *>(Host(name, 2 * length));
      }
      UINTN size = 0;
      if (sizeAddress) size = cpu_.Read32(sizeAddress);
      EFI_STATUS st = hv->GetVariable(
          self == variablePpi_ ? hv : reinterpret_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(bogusServices_),
          nameHost, guid ? static_cast<const EFI_GUID *>(Host(guid, sizeof(EFI_GUID))) : nullptr,
          attributes ? static_cast<UINT32 *>(Host(attributes, 4, true)) : nullptr, sizeAddress ? &size : nullptr,
          data ? Host(data, size ? size : 1, true) : nullptr);
      if (sizeAddress) cpu_.Write32(sizeAddress, (uint32_t)size);
      return Status32(st);
    });
    uint32_t nextName = (uint32_t)cpu_.AddStub("NextVariableName", [this, hv]() -> uint64_t {
      return Status32(hv->NextVariableName(hv, nullptr, nullptr, nullptr));
    });
    uint8_t *ppi = Alloc(8, &variablePpi_);
    std::memcpy(ppi, &getVariable, 4);
    std::memcpy(ppi + 4, &nextName, 4);
    hostPpis_[hostVariables] = variablePpi_;
  }
}

// Moves the error bit from bit 63 to bit 31 and keeps the low 31 bits: 0x8000000000000005 becomes
// 0x80000005, and success stays 0.
uint32_t PeiImage::Status32(uint64_t status) const {
  return (uint32_t)(status & 0x7FFFFFFF) | (status >> 63 ? 0x80000000u : 0);
}

const EFI_PEI_SERVICES **PeiImage::HostServices(uint64_t ps) {
  // Any other pointer is refused by the core as the wrong services table.
  return ps == servicesCell_ ? core_.Services() : bogusServices_;
}

void *PeiImage::Host(uint64_t guest, size_t size, bool write) {
  if (size == 0) size = 1;
  // The image executes in place from flash: its host copy, never written.
  if (image_->Contains(guest)) {
    if (!write && image_->Contains(guest + size - 1)) return image_->host + (guest - image_->base);
  } else if (cpu_.Reaches(guest, size, write)) {
    // The stack and the core's blocks are the same bytes for host and guest.
    return reinterpret_cast<void *>(guest);
  }
  throw GuestError("PEI service argument " + Hex(guest) + " (" + std::to_string(size) +
                   " bytes) is not memory the PEI guest may " + (write ? "write" : "read"));
}

uint64_t PeiImage::Guest(const void *host) const {
  uint64_t h = reinterpret_cast<uintptr_t>(host);
  if (sim::CoreMemory::Get().Find(h)) return h;
  throw GuestError("PEI core handed out host memory " + Hex(h) + " that the guest cannot see");
}

void PeiImage::TraceGuestArg(size_t traceBefore, const char *service, size_t index, uint64_t value) {
  for (size_t i = traceBefore; i < machine_.trace.size(); i++) {
    sim::TraceEntry &e = machine_.trace[i];
    if (e.kind == sim::TraceKind::Call && e.name == service) {
      if (index < e.args.size()) e.args[index] = value;
      return;
    }
  }
}

uint32_t PeiImage::GuestPpi(void *ppi, const EFI_GUID &guid) {
  if (auto it = hostPpis_.find(ppi); it != hostPpis_.end()) return it->second;
  uintptr_t p = reinterpret_cast<uintptr_t>(ppi);
  if (p <= 0xFFFFFFFFu) return (uint32_t)p;  // installed by the guest: a guest address
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X", guid.Data1, guid.Data2, guid.Data3);
  throw GuestError(std::string("the PEI core holds PPI ") + buf + " in a form the 32-bit guest cannot see");
}

uint64_t PeiImage::ServiceStub(unsigned slot) {
  const EFI_PEI_SERVICES *hs = *core_.Services();
  auto *hostSlots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(hs) + kHostSlotsOffset);
  if (slot == kInstallPpi)
    return cpu_.AddStub("InstallPpi", [this, hs]() -> uint64_t {
      uint32_t ps = (uint32_t)cpu_.Arg(0), list = (uint32_t)cpu_.Arg(1);
      const EFI_PEI_PPI_DESCRIPTOR *hostList = nullptr;
      if (list) {
        auto &copy = descriptorCopies_.emplace_back();
        for (unsigned k = 0;; k++) {
          if (k == 64) throw GuestError("InstallPpi: a descriptor list of more than 64 entries without an end");
          uint32_t d[3];
          cpu_.Read(list + 12 * k, d, sizeof d);
          EFI_PEI_PPI_DESCRIPTOR h{};
          h.Flags = d[0];
          h.Guid = d[1] ? static_cast<EFI_GUID *>(Host(d[1], sizeof(EFI_GUID))) : nullptr;
          h.Ppi = reinterpret_cast<void *>(uintptr_t(d[2]));
          copy.push_back(h);
          if (!(d[0] & EFI_PEI_PPI_DESCRIPTOR_PPI) || !d[1] || (d[0] & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)) break;
        }
        for (size_t k = 0; k < copy.size(); k++) descriptorGuest_[&copy[k]] = list + 12 * (uint32_t)k;
        hostList = copy.data();
      }
      size_t before = machine_.trace.size();
      uint32_t st = Status32(hs->InstallPpi(HostServices(ps), hostList));
      TraceGuestArg(before, "InstallPpi", 1, list);
      return st;
    });
  if (slot == kLocatePpi)
    return cpu_.AddStub("LocatePpi", [this, hs]() -> uint64_t {
      uint32_t ps = (uint32_t)cpu_.Arg(0), guid = (uint32_t)cpu_.Arg(1), instance = (uint32_t)cpu_.Arg(2),
               descAddress = (uint32_t)cpu_.Arg(3), ppiAddress = (uint32_t)cpu_.Arg(4);
      const EFI_GUID *guidHost = guid ? static_cast<const EFI_GUID *>(Host(guid, sizeof(EFI_GUID))) : nullptr;
      EFI_PEI_PPI_DESCRIPTOR *desc = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(kUntouched);
      VOID *ppi = kUntouched;
      size_t before = machine_.trace.size();
      EFI_STATUS st = hs->LocatePpi(HostServices(ps), guidHost, instance, descAddress ? &desc : nullptr,
                                    ppiAddress ? &ppi : nullptr);
      TraceGuestArg(before, "LocatePpi", 3, descAddress);
      if (ppiAddress && ppi != kUntouched) cpu_.Write32(ppiAddress, ppi ? GuestPpi(ppi, *guidHost) : 0);
      if (descAddress && desc != kUntouched) {
        auto it = descriptorGuest_.find(desc);
        cpu_.Write32(descAddress, it == descriptorGuest_.end() ? 0 : it->second);
      }
      return Status32(st);
    });
  if (slot == kGetHobList)
    return cpu_.AddStub("GetHobList", [this, hs]() -> uint64_t {
      uint32_t ps = (uint32_t)cpu_.Arg(0), listAddress = (uint32_t)cpu_.Arg(1);
      VOID *list = kUntouched;
      EFI_STATUS st = hs->GetHobList(HostServices(ps), listAddress ? &list : nullptr);
      if (listAddress && list != kUntouched) cpu_.Write32(listAddress, list ? (uint32_t)Guest(list) : 0);
      return Status32(st);
    });
  if (slot == kCreateHob)
    return cpu_.AddStub("CreateHob", [this, hs]() -> uint64_t {
      uint32_t ps = (uint32_t)cpu_.Arg(0), type = (uint32_t)cpu_.Arg(1), length = (uint32_t)cpu_.Arg(2),
               hobAddress = (uint32_t)cpu_.Arg(3);
      VOID *hob = kUntouched;
      EFI_STATUS st = hs->CreateHob(HostServices(ps), (UINT16)type, (UINT16)length, hobAddress ? &hob : nullptr);
      if (hobAddress && hob != kUntouched) cpu_.Write32(hobAddress, hob ? (uint32_t)Guest(hob) : 0);
      return Status32(st);
    });
  if (slot == kAllocatePool)
    return cpu_.AddStub("AllocatePool", [this, hs]() -> uint64_t {
      uint32_t ps = (uint32_t)cpu_.Arg(0), size = (uint32_t)cpu_.Arg(1), bufferAddress = (uint32_t)cpu_.Arg(2);
      VOID *buffer = kUntouched;
      EFI_STATUS st = hs->AllocatePool(HostServices(ps), size, bufferAddress ? &buffer : nullptr);
      if (bufferAddress && buffer != kUntouched) cpu_.Write32(bufferAddress, buffer ? (uint32_t)Guest(buffer) : 0);
      return Status32(st);
    });
  auto unused = reinterpret_cast<EFI_PEI_UNUSED_SERVICE>(hostSlots[slot]);
  return cpu_.AddStub("PeiServices[" + std::to_string(slot) + "]", [this, unused]() -> uint64_t {
    return Status32(unused(HostServices(cpu_.Arg(0))));
  });
}

uint32_t PeiImage::RunEntry() {
  sim::CodeCallScope call(machine_, image_->Entry(), "BoardInitPeiEntry", "BoardInitPei");
  return (uint32_t)cpu_.Call(image_->Entry(), {0, servicesCell_});
}

PeiImage::BoardInfo PeiImage::ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall) {
  BoardInfo r;
  VOID *ppi = nullptr;
  // Asks the host core directly, so no guest code runs before the first beforeCall. A missing PPI
  // leaves `located` unset and skips both calls.
  EFI_STATUS st = (*core_.Services())->LocatePpi(core_.Services(), &gBoardInfoPpiGuid, 0, nullptr, &ppi);
  if (EFI_ERROR(st) || !ppi) return r;
  r.located = true;
  if (beforeCall) beforeCall("GetBoardValue");
  r.status = GetBoardValue(0, 0, &r.value, &r.flag);
  if (beforeCall) beforeCall("GetVariantStrap");
  r.variantStrap = GetVariantStrap();
  return r;
}

std::vector<uint32_t> PeiImage::BoardInfoWords(size_t count) {
  std::vector<uint32_t> words;
  void *ppi = core_.FindPpi(gBoardInfoPpiGuid);
  if (!ppi) return words;
  words.resize(count);
  cpu_.Read(GuestPpi(ppi, gBoardInfoPpiGuid), words.data(), 4 * count);
  return words;
}

// Four words are read, so the index must be 0 to 3. GetBoardValue calls the address in word 2 and
// GetVariantStrap the one in word 3.
uint32_t PeiImage::BoardInfoFunction(unsigned index) {
  std::vector<uint32_t> record = BoardInfoWords(4);
  if (record.empty()) throw GuestError("BOARD_INFO_PPI is not installed");
  return record[index];
}

uint32_t PeiImage::GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag) {
  uint32_t function = BoardInfoFunction(2);
  uint8_t *scratch = reinterpret_cast<uint8_t *>(uintptr_t(scratch_));
  std::memcpy(scratch, value, 4);
  scratch[4] = *flag;
  uint32_t status;
  {
    sim::CodeCallScope call(machine_, function, "GetBoardValue", "BoardInitPei");
    status = (uint32_t)cpu_.Call(function, {a, b, scratch_, scratch_ + 4});
  }
  std::memcpy(value, scratch, 4);
  *flag = scratch[4];
  return status;
}

uint8_t PeiImage::GetVariantStrap() {
  uint32_t function = BoardInfoFunction(3);
  sim::CodeCallScope call(machine_, function, "GetVariantStrap", "BoardInitPei");
  return (uint8_t)cpu_.Call(function, {});
}

void PeiImage::FillStack(uint8_t byte) { std::memset(stack_.bytes() + kPage, byte, kStackSize - kPage); }

void PeiImage::Checkpoint() {
  std::vector<Cpu::HostRegion> regions;
  for (auto &t : tables_) regions.push_back({t.bytes(), sim::CoreMemory::Get().Find((uint64_t)(uintptr_t)t.get())->size});
  cpu_.Checkpoint(regions);
}

void PeiImage::EndRun() {
  descriptorCopies_.clear();
  descriptorGuest_.clear();
  hostPpis_.clear();
}

void PeiImage::Rewind() {
  if (*core_.Services() != hostServices_ || core_.FindPpi(gEfiPeiReadOnlyVariable2PpiGuid) != hostVariablePpi_)
    throw LoadError("PEI front: the PEI core is not the one the front was built for");
  EndRun();
  if (hostVariablePpi_) hostPpis_[hostVariablePpi_] = variablePpi_;
  cpu_.Rewind();
  savedIdtBase_ = machine_.idtBase;
  savedIdtLimit_ = machine_.idtLimit;
  machine_.idtBase = idt_;
  machine_.idtLimit = kIdtEntries * 8 - 1;
}

bool PeiImage::ImageUnchanged() const {
  return std::memcmp(image_->host, imageAsLoaded_.data(), imageAsLoaded_.size()) == 0;
}

}  // namespace emu
