set(BOARD_INIT_PEI_SOURCES
  pei/board_init_pei.cpp
  pei/super_io.cpp
  pei/pei_services.cpp
  pei/pci_cfg.cpp)
set(BOARD_INIT_PEI_DEFINES BOARD_MODULE_PEI)
