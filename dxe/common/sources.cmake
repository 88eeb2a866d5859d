set(DXE_COMMON_SOURCES dxe/common/dxe_startup.cpp)
