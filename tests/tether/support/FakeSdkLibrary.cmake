# One build of a fake camera SDK: a shared library with hidden symbols, named and placed under the
# test build folder as the tether expects to find the real one.
function(kv_fake_sdk_library target folder name prefix suffix)
  add_library(${target} SHARED ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    OUTPUT_NAME ${name} PREFIX "${prefix}" SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${folder})
endfunction()
