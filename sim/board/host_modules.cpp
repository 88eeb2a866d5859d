/*
 * Runs the modules as native code, either linked into this program or loaded from shared objects
 * with dlopen. HostModules first resets the linked modules, then loads a driver's object if a path
 * is given and the module is not linked in; after that, entry points and symbols are looked up in
 * the linked tables before the objects. Calls into BoardInitPei go through the PEI core's services
 * or its installed PPI, each inside a CodeCallScope that tells the machine which function is
 * running. CheckUnloaded belongs after the HostModules object is destroyed, since its open handles
 * keep the objects in memory.
 */
#include "sim/board/host_modules.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "board/guids.h"
#include "pei/board_info_ppi.h"
#include "sim/pei_core.h"

namespace boot {

namespace {

using PeiEntryPoint = EFI_STATUS(EFIAPI *)(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **);

// "UINT8 GetVariantStrap()" as dladdr names it, mangled, to "GetVariantStrap".
std::string PlainName(const char *symbol) {
  // A name that is not a mangled C++ one gives a nonzero status and is kept as it stands. The
  // demangler allocates its result with malloc, hence the free, which accepts null too.
  int status = 0;
  char *plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : symbol;
  std::free(plain);
  auto paren = name.find('(');
  return paren == std::string::npos ? name : name.substr(0, paren);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Leaves the stack below the caller full of `byte`, where the next call's
// locals will lie.
__attribute__((noinline)) void FillHostStack(uint8_t byte) {
  // volatile keeps the writes, which could otherwise be dropped because the array is never read.
  // noinline gives the array a frame of its own, released on return with the bytes still in it.
  volatile uint8_t junk[16384];
  for (auto &b : junk) b = byte;
}

}  // namespace

LoadedModule::LoadedModule(const std::string &path, const char *entryName) : file_(BaseName(path)) {
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a boot; RTLD_LOCAL
  // keeps the object's names out of the lookups of objects loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw RunError("cannot load " + path + ": " + dlerror());
  entry = dlsym(handle_, entryName);
  if (!entry) {
    // The destructor does not run when a constructor throws, so the handle has to be closed here.
    dlclose(handle_);
    throw RunError(path + " has no entry point " + entryName);
  }
  Dl_info info;
  if (dladdr(entry, &info)) base_ = info.dli_fbase;
}

LoadedModule::~LoadedModule() {
  if (handle_) dlclose(handle_);
}

// dladdr succeeds for an address in whichever object is loaded, so the load base decides whether
// it is this one.
bool LoadedModule::Contains(const void *address) const {
  Dl_info info;
  return dladdr(address, &info) && info.dli_fbase == base_;
}

void *LoadedModule::Symbol(const char *name) const { return dlsym(handle_, name); }

std::optional<sim::Origin> LoadedModule::OriginOf(const void *address) const {
  Dl_info info;
  if (!dladdr(address, &info) || info.dli_fbase != base_) return std::nullopt;
  sim::Origin o;
  o.image = file_, o.offset = (uint64_t)((uintptr_t)address - (uintptr_t)base_);
  // No symbol may cover the address; the origin then has just file and offset. With one, an
  // address at base + 0x1234 in a function starting at base + 0x1200 gives offset 0x1234 and
  // function offset 0x34.
  if (info.dli_sname)
    o.function = sim::Origin::Function{PlainName(info.dli_sname),
                                       (uint64_t)((uintptr_t)address - (uintptr_t)info.dli_saddr)};
  return o;
}

bool LoadedModule::StillLoaded(const std::string &path) {
  // RTLD_NOLOAD loads nothing and gives a handle if the object is resident. That handle adds a
  // reference, which must be dropped again.
  void *again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!again) return false;
  dlclose(again);
  return true;
}

HostModules::HostModules(sim::Machine &machine, sim::PeiCore *core, const HostBuilds &builds)
    : machine_(machine), core_(core), builds_(builds) {
  for (auto &l : builds_.linked)
    if (l.forget) l.forget();
  if (!builds_.boardInitDxe.empty() && !LinkedModule(Module::BoardInitDxe))
    boardInitDxe_ = std::make_unique<LoadedModule>(builds_.boardInitDxe, EntryName(Module::BoardInitDxe));
  if (!builds_.setupItemDxe.empty() && !LinkedModule(Module::SetupItemDxe))
    setupItemDxe_ = std::make_unique<LoadedModule>(builds_.setupItemDxe, EntryName(Module::SetupItemDxe));
}

const HostBuilds::Linked *HostModules::LinkedModule(Module m) const {
  for (auto &l : builds_.linked)
    if (l.module == m) return &l;
  return nullptr;
}

const LoadedModule *HostModules::Object(Module m) const {
  return m == Module::BoardInitDxe ? boardInitDxe_.get() : m == Module::SetupItemDxe ? setupItemDxe_.get() : nullptr;
}

// Looks in order at the address the caller passed, the linked module's table and the shared
// object. A linked module that lacks the name ends the search with 0.
uint64_t HostModules::Symbol(Module m, const char *name, const void *linked) {
  if (linked) return (uint64_t)(uintptr_t)linked;
  if (const HostBuilds::Linked *l = LinkedModule(m)) {
    auto it = l->symbols.find(name);
    return it == l->symbols.end() ? 0 : (uint64_t)(uintptr_t)it->second;
  }
  if (const LoadedModule *o = Object(m)) return (uint64_t)(uintptr_t)o->Symbol(name);
  return 0;
}

uint64_t HostModules::Entry(Module m) { return Symbol(m, EntryName(m)); }

std::string HostModules::LoadError(Module m) const {
  if (LinkedModule(m) || Object(m)) return {};
  if (m == Module::BoardInitPei)
    return "BoardInitPei's host build is 32-bit and runs in a process of its own (simboot-pei)";
  return std::string(ModuleName(m)) + "'s host build is not loaded here";
}

// Knows the shared objects alone; an address in a linked module gives nullopt.
std::optional<sim::Origin> HostModules::OriginOf(uint64_t address) const {
  const void *p = reinterpret_cast<const void *>((uintptr_t)address);
  for (const LoadedModule *o : {boardInitDxe_.get(), setupItemDxe_.get()})
    if (o)
      if (auto origin = o->OriginOf(p)) return origin;
  return std::nullopt;
}

// The scope lasts until the entry point has returned, so whatever the entry does happens inside
// it.
uint32_t HostModules::RunPeiEntry() {
  auto entry = reinterpret_cast<PeiEntryPoint>((uintptr_t)Entry(Module::BoardInitPei));
  if (!entry || !core_) throw sim::ModuleCodeError(LoadError(Module::BoardInitPei));
  sim::CodeCallScope call(machine_, (uint64_t)(uintptr_t)entry, EntryName(Module::BoardInitPei), "BoardInitPei");
  return (uint32_t)entry(nullptr, core_->Services());
}

BoardInfoAnswers HostModules::ConsumeBoardInfo(const std::function<void(const char *)> &beforeCall) {
  BoardInfoAnswers out;
  if (!core_) throw sim::ModuleCodeError("no PEI core to locate BOARD_INFO_PPI through");
  // Another PEI module asks for the board PPI as PEI modules do, by GUID.
  const EFI_PEI_SERVICES **ps = core_->Services();
  VOID *ppi = nullptr;
  EFI_STATUS st = (*ps)->LocatePpi(ps, &gBoardInfoPpiGuid, 0, nullptr, &ppi);
  // Leaves located false and the other answers at their defaults.
  if (EFI_ERROR(st) || !ppi) return out;
  out.located = true;
  auto *info = static_cast<BOARD_INFO_PPI *>(ppi);
  UINT32 value = 0;
  UINT8 flag = 0;
  // Runs before the scope opens, so what the callback does is not counted as part of the module's
  // call.
  if (beforeCall) beforeCall("GetBoardValue");
  {
    // The inner block ends this scope before the next callback and the GetVariantStrap call, so
    // the two calls follow each other instead of nesting.
    sim::CodeCallScope call(machine_, (uint64_t)(uintptr_t)info->GetBoardValue, "GetBoardValue", "BoardInitPei");
    out.status = (uint32_t)info->GetBoardValue(0, 0, &value, &flag);
  }
  out.value = value;
  out.flag = flag;
  if (beforeCall) beforeCall("GetVariantStrap");
  sim::CodeCallScope call(machine_, (uint64_t)(uintptr_t)info->GetVariantStrap, "GetVariantStrap", "BoardInitPei");
  out.variantStrap = info->GetVariantStrap();
  return out;
}

void *HostModules::InstalledPpi() const { return core_ ? core_->FindPpi(gBoardInfoPpiGuid) : nullptr; }

// Copies the record's raw memory, 12 bytes for a count of 3, so count must not reach past its end.
// Without an installed PPI the result is empty, whatever the count.
std::vector<uint32_t> HostModules::BoardInfoWords(size_t count) {
  std::vector<uint32_t> words;
  if (const void *ppi = InstalledPpi()) {
    words.resize(count);
    std::memcpy(words.data(), ppi, 4 * count);
  }
  return words;
}

uint32_t HostModules::GetBoardValue(uint32_t a, uint32_t b, uint32_t *value, uint8_t *flag) {
  auto *ppi = static_cast<BOARD_INFO_PPI *>(InstalledPpi());
  if (!ppi) throw sim::ModuleCodeError("BOARD_INFO_PPI is not installed");
  sim::CodeCallScope call(machine_, (uint64_t)(uintptr_t)ppi->GetBoardValue, "GetBoardValue", "BoardInitPei");
  return (uint32_t)ppi->GetBoardValue(a, b, value, flag);
}

// Prefers the module's own record, found by name, which works before the PPI is installed; the
// installed PPI is the fallback.
uint8_t HostModules::GetVariantStrap() {
  auto record = reinterpret_cast<const BOARD_INFO_PPI *>((uintptr_t)Symbol(Module::BoardInitPei, "gBoardInfoPpi"));
  if (!record) record = static_cast<const BOARD_INFO_PPI *>(InstalledPpi());
  if (record) {
    sim::CodeCallScope call(machine_, (uint64_t)(uintptr_t)record->GetVariantStrap, "GetVariantStrap", "BoardInitPei");
    return record->GetVariantStrap();
  }
  throw sim::ModuleCodeError("BOARD_INFO_PPI is not installed");
}

void HostModules::FillStack(uint8_t byte) { FillHostStack(byte); }

// Resets linked modules alone; a shared object keeps its data until it is unloaded and loaded
// again.
void HostModules::Restart() {
  for (auto &l : builds_.linked)
    if (l.forget) l.forget();
}

void HostModules::CheckUnloaded(const HostBuilds &builds) {
  for (const std::string *path : {&builds.boardInitDxe, &builds.setupItemDxe})
    if (!path->empty() && LoadedModule::StillLoaded(*path))
      throw RunError("a DXE driver's shared object stayed loaded after the boot; it cannot be started afresh");
}

}  // namespace boot
