#include "pei/pci_cfg.h"

#include "tests/pei/pei_board.h"

namespace {

using sim::TraceKind;

class PciCfgTest : public PeiBoard {
 protected:
  sim::PciFunction &lpc = pci.Attach<sim::PciFunction>(31, 0, 0x8086, 0x4385);
  sim::PciFunction &bridge = pci.Attach<sim::PciFunction>(31, 1, 0x8086, 0x4384);
};

TEST_F(PciCfgTest, EachOperationIsExactlyItsAccesses) {
  bridge.Set(0xD8, 2, 0xFFFF);
  bridge.Set(0xD4, 4, 0x12345678);
  struct Case {
    const char *what;
    std::function<uint32_t()> op;
    std::vector<std::tuple<TraceKind, uint64_t, unsigned, uint64_t>> accesses;
    uint32_t result;
  } cases[] = {
      {"read16 device id", [] { return PciCfgRead16(0x000F8002); },
       {{TraceKind::MmioRead, 0xE00F8002, 2, 0x4385}}, 0x4385},
      {"read32", [] { return PciCfgRead32(PCI_CFG_ADDRESS(0, 31, 1, 0xD4)); },
       {{TraceKind::MmioRead, 0xE00F90D4, 4, 0x12345678}}, 0x12345678},
      {"write16", [] { return PciCfgWrite16(PCI_CFG_ADDRESS(0, 31, 1, 0xDA), 0xF000); },
       {{TraceKind::MmioWrite, 0xE00F90DA, 2, 0xF000}}, 0xF000},
      {"write32", [] { return PciCfgWrite32(PCI_CFG_ADDRESS(0, 31, 1, 0xD0), 0x6A0000A0); },
       {{TraceKind::MmioWrite, 0xE00F90D0, 4, 0x6A0000A0}}, 0x6A0000A0},
      {"and-then-or", [] { return PciCfgAndThenOr16(0x000F90D8, 0x007F, 0x1300); },
       {{TraceKind::MmioRead, 0xE00F90D8, 2, 0xFFFF}, {TraceKind::MmioWrite, 0xE00F90D8, 2, 0x137F}},
       0x137F},
      {"or", [] { return PciCfgOr16(0x000F90D8, 0x0001); },
       {{TraceKind::MmioRead, 0xE00F90D8, 2, 0x137F}, {TraceKind::MmioWrite, 0xE00F90D8, 2, 0x137F}},
       0x137F},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    machine.trace.clear();
    EXPECT_EQ(c.op(), c.result);
    auto acc = machine.Accesses();
    ASSERT_EQ(acc.size(), c.accesses.size());
    for (size_t i = 0; i < acc.size(); i++) {
      EXPECT_EQ(acc[i].kind, std::get<0>(c.accesses[i]));
      EXPECT_EQ(acc[i].address, std::get<1>(c.accesses[i]));
      EXPECT_EQ(acc[i].width, std::get<2>(c.accesses[i]));
      EXPECT_EQ(acc[i].value, std::get<3>(c.accesses[i]));
    }
  }
}

TEST_F(PciCfgTest, OrKeepsTheOtherBits) {
  bridge.Set(0xD8, 2, 0xA5A4);
  PciCfgOr16(PCI_CFG_ADDRESS(0, 31, 1, 0xD8), 0x0001);
  EXPECT_EQ(bridge.Get(0xD8, 2), 0xA5A5u);
}

TEST_F(PciCfgTest, AbsentFunctionReadsAllOnes) {
  EXPECT_EQ(PciCfgRead16(PCI_CFG_ADDRESS(0, 30, 0, 0)), 0xFFFF);
  EXPECT_EQ(PciCfgRead32(PCI_CFG_ADDRESS(3, 0, 0, 0)), 0xFFFFFFFFu);
}

}  // namespace
