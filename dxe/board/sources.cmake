set(BOARD_INIT_DXE_SOURCES
  dxe/board/board_init_dxe.cpp
  dxe/board/smbios_product_names.cpp
  dxe/board/smbios_prune.cpp
  dxe/board/onboard_lan_mac.cpp
  dxe/board/setup_adjust.cpp)
set(BOARD_INIT_DXE_DEFINES BOARD_MODULE_BOARD_DXE)
