# One source tree: the whole of it in the PEI module, the read path in BoardInitDxe.
set(GPIO_PEI_SOURCES gpio/variant_strap.cpp)
set(GPIO_DXE_SOURCES)
