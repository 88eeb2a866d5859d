# One source tree: the whole of it in the PEI module; BoardInitDxe builds the
# read path (series, tables, strap-pad owner and DW0, GetDxeVariantStrap).
set(GPIO_READ_PATH_SOURCES
  gpio/gpio_group_table.cpp
  gpio/gpio_strap_pad.cpp)
set(GPIO_PEI_SOURCES
  ${GPIO_READ_PATH_SOURCES}
  gpio/gpio_group.cpp
  gpio/gpio_reg.cpp
  gpio/sideband.cpp
  gpio/pad_config.cpp
  gpio/variant_strap.cpp)
set(GPIO_DXE_SOURCES
  ${GPIO_READ_PATH_SOURCES}
  gpio/dxe_variant_strap.cpp)
