/*
 * Names the modules and back-ends, and turns code addresses into origins and report text. The
 * address lookups all go through the virtual OriginOf, so both back-ends share them, and each has
 * its own answer for an address that lies in no module.
 */
#include "sim/board/modules.h"

#include "host/hex.h"

namespace boot {

const char *ModuleName(Module m) {
  switch (m) {
    case Module::BoardInitPei: return "BoardInitPei";
    case Module::BoardInitDxe: return "BoardInitDxe";
    case Module::SetupItemDxe: return "SetupItemDxe";
  }
  return "?";
}

std::string ImageFile(Module m) { return std::string(ModuleName(m)) + ".efi"; }

const char *EntryName(Module m) {
  switch (m) {
    case Module::BoardInitPei: return "BoardInitPeiEntry";
    case Module::BoardInitDxe: return "BoardInitDxeEntry";
    case Module::SetupItemDxe: return "SetupItemDxeEntry";
  }
  return "?";
}

const char *BackendName(Backend b) { return b == Backend::HostBuild ? "HostBuild" : "Image"; }

std::map<uint64_t, sim::Origin> Modules::OriginsOf(const std::vector<sim::TraceEntry> &trace) const {
  std::map<uint64_t, sim::Origin> out;
  // An address without an origin stays out of the map, so it is looked up again at each later
  // entry that carries it.
  for (auto &e : trace)
    if (e.origin && !out.count(e.origin))
      if (auto o = OriginOf(e.origin)) out.emplace(e.origin, *o);
  return out;
}

std::string Modules::FunctionName(uint64_t address) const {
  auto o = OriginOf(address);
  if (!o) return host::Hex(address);
  return o->function ? o->function->name : o->ToString();
}

std::string Modules::ModuleOf(uint64_t address) const {
  auto o = OriginOf(address);
  return o ? o->Module() : "?";
}

}  // namespace boot
