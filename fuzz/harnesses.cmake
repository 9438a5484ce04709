# The fuzz harnesses and what each one links. Included by fuzz/ (libFuzzer builds, clang) and by
# tests/reliability (the stored inputs replayed as ordinary tests, any compiler).
set(MORVA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MORVA_HARNESSES request executor setup_args driver_table reply getnumdata block_ipar
                     helper_record acquire_stream)
find_package(Threads REQUIRED)

# morva_add_harness(<target> <harness> [extra sources...]): an executable of fuzz/<harness>_fuzz.cpp
# with the code under test it needs.
function(morva_add_harness target harness)
  add_executable(${target} ${MORVA_FUZZ_DIR}/${harness}_fuzz.cpp ${ARGN})
  target_include_directories(${target} PRIVATE ${MORVA_FUZZ_DIR})
  if(harness MATCHES "^(request|executor|setup_args|driver_table|helper_record)$")
    target_link_libraries(${target} PRIVATE morva_core)
  elseif(harness STREQUAL "reply")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:questa_obj_transport>)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/client)
    target_link_libraries(${target} PRIVATE Threads::Threads)
  elseif(harness STREQUAL "acquire_stream")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:questa_obj_stream>)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/client)
  elseif(harness STREQUAL "getnumdata")
    target_sources(${target} PRIVATE
      $<TARGET_OBJECTS:tarnel_obj_raw_body> $<TARGET_OBJECTS:tarnel_obj_texts>
      $<TARGET_OBJECTS:tarnel_obj_exchange> $<TARGET_OBJECTS:questa_obj_transport>
      $<TARGET_OBJECTS:questa_obj_connection> $<TARGET_OBJECTS:morva_obj_address>)
    target_link_libraries(${target} PRIVATE Threads::Threads)
  elseif(harness STREQUAL "block_ipar")
    target_include_directories(${target} SYSTEM PRIVATE ${SCILAB_INCLUDE_DIR})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/scilab/tarnel)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tarnel_obj_texts>)
  else()
    message(FATAL_ERROR "unknown fuzz harness ${harness}")
  endif()
endfunction()
