# Helpers shared by every folder's CMakeLists.txt.

# swd_library(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [DEPS header ...])
# Builds lib<name>.so from project code with the project's warnings.
#
# Every library is a door. It is built with hidden visibility, so only what
# it marks leaves it: the C names declared between
# "#pragma GCC visibility push(default)" and "#pragma GCC visibility pop" in
# its public headers, or marked with its export macro (<LIB>_API in its
# *_api.h). <name>.exports beside the CMakeLists lists those names, and the
# test exports.<name> (tools/check-exports) fails when the library exports a
# name the list does not hold, when a listed C name is missing, or when it
# takes a name that no linked library defines and that its DEPS headers
# (*_deps.h: what it calls in libraries above it) do not name.
function(swd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES;DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SWD_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  set(map ${PROJECT_SOURCE_DIR}/cmake/std-local.map)
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})

  set(list ${CMAKE_CURRENT_SOURCE_DIR}/${name}.exports)
  if(NOT EXISTS ${list})
    message(FATAL_ERROR "lib${name}: ${list} is missing (the names the library exports, one a line)")
  endif()
  set(deps)
  foreach(h ${A_DEPS})
    list(APPEND deps ${CMAKE_CURRENT_SOURCE_DIR}/${h})
  endforeach()
  add_test(NAME exports.${name} COMMAND ${PROJECT_SOURCE_DIR}/tools/check-exports $<TARGET_FILE:${name}> ${list} ${deps})
  set_tests_properties(exports.${name} PROPERTIES LABELS unit TIMEOUT 60)
endfunction()

# swd_program(<name> SOURCES ... [LIBS ...])
function(swd_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SWD_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# swd_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [RESOURCE_LOCK r])
# One GoogleTest program; every test case becomes a ctest test with the label.
function(swd_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SWD_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} swdtestsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "SWD_BUILD_DIR=${CMAKE_BINARY_DIR};SWD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
