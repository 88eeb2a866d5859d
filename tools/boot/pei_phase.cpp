// Boots the PEI phase of the simulated board: the PEI core dispatches
// BoardInitPei, then another PEI module locates BOARD_INFO_PPI and calls it.
// Prints what the module did.
#include <cstdio>
#include <vector>

#include "board/setup_config.h"
#include "pei/board_info_ppi.h"
#include "sim/machine.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "sim/super_io.h"
#include "sim/variable_store.h"

namespace {

const char *StatusName(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    default: return "status";
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool trace = argc > 1 && std::string(argv[1]) == "--trace";
  sim::Machine machine;
  machine.Add<sim::PciExpressWindow>(machine);
  auto &sio = machine.Add<sim::SuperIo>(machine);
  const uint8_t regs[] = {0x30, 0xF0, 0xF1, 0xF4};
  const uint8_t initial[] = {0x01, 0x0C, 0x00, 0x08};
  for (int i = 0; i < 4; i++) sio.Reg(8, regs[i]) = initial[i];

  sim::VariableStore variables;
  std::vector<uint8_t> setup(SETUP_CONFIG_SIZE, 0);
  setup[SETUP_SUPER_IO_OPTION] = 1;
  variables.Set(u"Setup", gSetupVariableGuid, 7, setup);
  sim::PeiCore core(machine, &variables);

  std::printf("== PEI phase: BoardInitPei ==\n");
  EFI_STATUS st = BoardInitPeiEntry(nullptr, core.Services());
  std::printf("BoardInitPeiEntry -> 0x%08X (%s)\n", (unsigned)st, StatusName(st));

  std::printf("Super I/O logical device 8:\n");
  for (int i = 0; i < 4; i++)
    std::printf("  reg 0x%02X: 0x%02X -> 0x%02X\n", regs[i], initial[i], sio.Reg(8, regs[i]));

  auto *ppi = static_cast<BOARD_INFO_PPI *>(core.FindPpi(gBoardInfoPpiGuid));
  if (!ppi) {
    std::printf("BOARD_INFO_PPI: not installed\n");
  } else {
    UINT32 value = 0;
    UINT8 flag = 0;
    EFI_STATUS bv = ppi->GetBoardValue(0, 0, &value, &flag);
    std::printf("BOARD_INFO_PPI.GetBoardValue -> %s, value 0x%08X, flag %u\n", StatusName(bv),
                (unsigned)value, flag);
    std::printf("BOARD_INFO_PPI.GetVariantStrap -> %u\n", ppi->GetVariantStrap());
  }
  if (trace) {
    std::printf("Trace:\n");
    for (auto &e : machine.trace) std::printf("  %s\n", e.ToString().c_str());
  }
  return 0;
}
