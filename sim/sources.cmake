set(SIM_SOURCES
  ${CMAKE_SOURCE_DIR}/sim/machine.cpp
  ${CMAKE_SOURCE_DIR}/sim/pci.cpp
  ${CMAKE_SOURCE_DIR}/sim/super_io.cpp
  ${CMAKE_SOURCE_DIR}/sim/variable_store.cpp
  ${CMAKE_SOURCE_DIR}/sim/hob_list.cpp
  ${CMAKE_SOURCE_DIR}/sim/pei_core.cpp)
list(APPEND SIM_SOURCES
  ${CMAKE_SOURCE_DIR}/sim/dxe_core.cpp
  ${CMAKE_SOURCE_DIR}/sim/pm_timer.cpp)
list(APPEND SIM_SOURCES ${CMAKE_SOURCE_DIR}/sim/setup_item_producer.cpp)
