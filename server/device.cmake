# Sources of the board layer (device state, analog and digital operations, board backends).
set(MORVA_DEVICE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/device_ops.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/board_sim.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim_board.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/board_comedi.cpp)
