# kv_sources(out folder recurse): the .cpp files in folder, and in its subfolders when recurse is set.
function(kv_sources out folder recurse)
  if(recurse)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  else()
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kv_area(name folder [RECURSE] DEPS ...): a static library of the .cpp files directly in folder,
# or with RECURSE of those in its subfolders too (an area whose concerns sit in rooms of their own).
# A folder without sources yet gives an interface library, so dependents still link.
function(kv_area name folder)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  kv_sources(sources ${folder} ${ARG_RECURSE})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kv_test(name folder [RECURSE] LIBS ...): one GoogleTest program of the .cpp files in folder
# (with RECURSE, in its subfolders too).
function(kv_test name folder)
  cmake_parse_arguments(ARG "RECURSE" "" "LIBS" ${ARGN})
  kv_sources(sources ${folder} ${ARG_RECURSE})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    KV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
