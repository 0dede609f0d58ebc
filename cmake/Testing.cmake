# GoogleTest: the machine's packaged library for native builds; built from
# Debian's googletest sources for the cross build (tests run under qemu-arm).
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# box_test(NAME SOURCES... [NO_PLATFORM] [LIBS ...]): one GoogleTest
# executable, with its cases registered in CTest; linked with the platform
# unless NO_PLATFORM.
function(box_test name)
  cmake_parse_arguments(T "NO_PLATFORM" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  if(NOT T_NO_PLATFORM)
    target_link_libraries(${name} PRIVATE platform)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    BOX_BIN_DIR="${CMAKE_BINARY_DIR}/bin" BOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "BOX_LOG_LEVELS=4,5")
endfunction()
