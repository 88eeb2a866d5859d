// Checks that must hold after any run of the modules, whatever failed on the
// way: GPIO locks as found, Setup bytes only where the board writes them,
// interrupts as found, the DXE core's health. Each check returns an empty string
// when it holds, otherwise what broke, so tests, fuzz targets and the fault
// sweep can all report it their own way.
#pragma once
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/setup_config.h"
#include "sim/dxe_core.h"
#include "sim/dxe_health.h"
#include "sim/machine.h"
#include "sim/pch.h"
#include "sim/variable_store.h"

namespace inv {

// Both lock registers of every block of every group.
class GpioLocks {
 public:
  using Values = std::map<uint32_t, uint32_t>;
  explicit GpioLocks(const sim::Pch &pch) : pch_(pch), before_(Read(pch)) {}
  std::string Check() const { return Compare(before_, Read(pch_)); }

  static Values Read(const sim::Pch &pch) {
    Values out;
    const auto &layout = pch.Layout();
    for (uint32_t row = 0; row < layout.size(); row++) {
      for (uint32_t block = 0; block * 32 < layout[row].PadCount; block++) {
        // Some groups have no lock registers at all.
        try {
          out[row << 8 | block] = pch.GroupReg(sim::GpioRegRole::CfgLock, row, block);
          out[1u << 31 | row << 8 | block] = pch.GroupReg(sim::GpioRegRole::OutputLock, row, block);
        } catch (const std::out_of_range &) {
        }
      }
    }
    return out;
  }
  // Lock registers of two readings (of one board, or of two boards built alike).
  static std::string Compare(const Values &before, const Values &after) {
    for (auto &[key, value] : before) {
      auto it = after.find(key);
      uint32_t now = it == after.end() ? ~value : it->second;
      if (now != value) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "%s lock of group row %u block %u: 0x%08x before, 0x%08x after",
                      key >> 31 ? "output" : "configuration", (key >> 8) & 0x7F, key & 0xFF,
                      value, now);
        return text;
      }
    }
    return {};
  }

 private:
  const sim::Pch &pch_;
  Values before_;
};

// The Setup variable keeps its size and attributes, and only the three
// board-owned option bytes may change.
class SetupVariable {
 public:
  explicit SetupVariable(const sim::VariableStore &store) : store_(store) {
    if (auto *v = Find()) before_ = *v;
    present_ = Find() != nullptr;
  }
  std::string Check() const {
    const sim::Variable *after = Find();
    if (!present_) return after ? "Setup variable created" : "";
    if (!after) return "Setup variable deleted";
    if (after->attributes != before_.attributes) return "Setup attributes changed";
    if (after->data.size() != before_.data.size()) return "Setup size changed";
    for (size_t i = 0; i < after->data.size(); i++) {
      if (after->data[i] == before_.data[i]) continue;
      if (i == SETUP_ROOT_PORT_DEVICE_OPTION || i == SETUP_SWAP_OPTION_A ||
          i == SETUP_SWAP_OPTION_B)
        continue;
      char text[64];
      std::snprintf(text, sizeof text, "Setup byte 0x%zx changed", i);
      return text;
    }
    return {};
  }

 private:
  const sim::Variable *Find() const { return store_.Find(u"Setup", gSetupVariableGuid); }
  const sim::VariableStore &store_;
  sim::Variable before_;
  bool present_ = false;
};

inline std::string InterruptFlag(const sim::Machine &machine, bool before) {
  if (machine.interruptsEnabled == before) return {};
  return before ? "interrupts left disabled" : "interrupts left enabled";
}

// The core's side of the DXE phase's health (sim/dxe_health.h): pool handed
// back exactly once and nothing left over beyond `poolBefore`, no callback
// into an unloaded image, no service the drivers must not use.
inline std::string DxeCoreHealth(const sim::DxeCore &core, size_t poolBefore) {
  std::vector<std::string> f = sim::DxeHealthFindings(sim::DxeHealth::Of(core), {.pool = poolBefore});
  return f.empty() ? std::string() : f.front();
}

// First failure of a set of checks, or empty.
inline std::string First(std::initializer_list<std::string> results) {
  for (auto &r : results)
    if (!r.empty()) return r;
  return {};
}

}  // namespace inv
