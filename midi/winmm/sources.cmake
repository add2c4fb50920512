# The WinMM service's sources, for the service and for its tests.
set(VELLODAR_WINMM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stall_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../reader_thread.cpp)
# Replaced in the tests, which hand the service the in-memory functions.
set(VELLODAR_WINMM_CONFIG_MANAGER ${CMAKE_CURRENT_LIST_DIR}/cfgmgr.cpp)
