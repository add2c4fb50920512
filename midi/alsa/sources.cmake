# The ALSA service's sources, for the service and for its tests.
set(VELLODAR_ALSA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequencer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/destinations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscriptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/announcements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_loop_wake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../reader_thread.cpp)
# What the service asks of the system outside the sequencer's functions:
# replaced in the tests by the in-memory sequencer, tests/alsa/fake.cpp.
set(VELLODAR_ALSA_SYSTEM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool.cpp)
