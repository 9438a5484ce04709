# Sources of the set-up commands (driver table, module loading, device configuration).
set(MORVA_SETUP_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/setup_cmds.cpp)
