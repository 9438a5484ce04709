# Sources of the set-up commands (driver table, module loading, device configuration).
set(MORVA_SETUP_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/setup_cmds.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/setup_args.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/exec_cmd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_table.cpp)
