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

# swd_needed_at_load(<name> <other> ...)
# Makes lib<name>.so name lib<other>.so among the libraries it needs
# (DT_NEEDED) where <other> links <name> and a link back would close a cycle
# the build refuses (a cycle of shared libraries, such as libswcommon and
# libpkgmeta, which call each other). <name> is linked against an empty
# library that only carries the name lib<other>.so, kept out of lib/ and of
# every run path, so that the loader loads the real one from lib/ and binds
# <name>'s calls into it there. A program that links <name> alone then loads
# all it needs, even with a linker that drops the libraries the program does
# not call itself (--as-needed, mold).
function(swd_needed_at_load name)
  foreach(other ${ARGN})
    set(soname swd_soname_${other})
    if(NOT TARGET ${soname})
      set(src ${CMAKE_BINARY_DIR}/soname_only/empty.c)
      if(NOT EXISTS ${src})
        file(WRITE ${src} "/* Empty: the library only carries its name. */\n")
      endif()
      add_library(${soname} SHARED ${src})
      set_target_properties(${soname} PROPERTIES OUTPUT_NAME ${other} LIBRARY_OUTPUT_DIRECTORY
                                                                     ${CMAKE_BINARY_DIR}/soname_only)
    endif()
    add_dependencies(${name} ${soname})
    # A file named on the link line adds no run path; --no-as-needed keeps
    # the name although nothing of it is called at link time.
    target_link_options(${name} PRIVATE LINKER:--push-state,--no-as-needed $<TARGET_FILE:${soname}>
                        LINKER:--pop-state)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${soname}>)
  endforeach()
endfunction()

# swd_check_needed()
# Adds the test needed.libraries (tools/check-needed): every shared library the
# project builds into lib/ binds each name it takes from the libraries it names
# as needed, followed as the loader follows them, so that a program linking it
# alone links and loads. Called once, after every folder is added: it walks
# them all for the shared and loadable libraries built by default.
function(swd_check_needed)
  set(libs)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
      get_target_property(aside ${t} EXCLUDE_FROM_ALL)
      if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND out STREQUAL "${CMAKE_BINARY_DIR}/lib" AND NOT aside)
        list(APPEND libs $<TARGET_FILE:${t}>)
      endif()
    endforeach()
  endwhile()
  add_test(NAME needed.libraries COMMAND ${PROJECT_SOURCE_DIR}/tools/check-needed ${libs})
  set_tests_properties(needed.libraries PROPERTIES LABELS unit TIMEOUT 60)
endfunction()

# swd_program(<name> SOURCES ... [LIBS ...])
function(swd_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SWD_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# swd_test_objects(<name> SOURCES ... [LIBS ...] [INCLUDES ...])
# A fixture's sources that several test programs take, compiled once instead
# of once in each: a test lists $<TARGET_OBJECTS:<name>> among its SOURCES.
# LIBS and INCLUDES give the sources their headers (and GoogleTest's options)
# only; each test program links what it names itself.
function(swd_test_objects name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SWD_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} swdtestsupport GTest::gtest GTest::gmock)
endfunction()

# swd_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [RESOURCE_LOCK r]
#          [FIXTURES_REQUIRED f] [COST s] [SEPARATE])
# One GoogleTest program; every test case becomes a ctest test with the label.
# Its test sources are compiled as one unless SEPARATE is given (see below).
# COST, about the seconds one case takes, orders a parallel run: ctest starts
# the costliest first, so that a run does not end on one long case started
# last. A run without the costs of an earlier one (CI's fresh clone) knows no
# other; the whole-router labels have one by default, the rest 0 (ctest then
# takes the costs it measured, where it has them).
function(swd_test name)
  cmake_parse_arguments(A "SEPARATE" "LABEL;TIMEOUT;RESOURCE_LOCK;FIXTURES_REQUIRED;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_COST)
    if(A_LABEL STREQUAL "campaign")
      set(A_COST 300)
    elseif(A_LABEL STREQUAL "long")
      set(A_COST 60)
    elseif(A_LABEL MATCHES "^(e2e|bench)$")
      set(A_COST 30)
    endif()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SWD_WARNINGS})
  # A program's test sources are compiled as one (a unity build): each of
  # them spends most of its compile time reading GoogleTest's and the
  # fixtures' headers, read so once per program (about 2 s of CPU time a
  # source). Sources from outside tests/ (a library's own, compiled in) stay
  # apart; so do all of a program marked SEPARATE, whose sources give one
  # name to different helpers in their anonymous namespaces.
  set(own)
  foreach(src ${A_SOURCES})
    if(src MATCHES "^\\$<")
      continue()
    elseif(IS_ABSOLUTE "${src}" AND NOT src MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      list(APPEND own ${src})
    endif()
  endforeach()
  list(LENGTH own own_count)
  if(own_count GREATER 1 AND NOT A_SEPARATE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # A fixture of a source's anonymous namespace is then one of an included
    # file, which g++ takes for a header's.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # swdbuildroot: support/build_root.cpp, compiled once for every program.
  target_link_libraries(${name} PRIVATE ${A_LIBS} swdbuildroot swdtestsupport GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  # mold drops a library the program itself does not call from its needed list;
  # a project library may take names of another one the program links through
  # weak references, bound only when that library is loaded (libswcommon's
  # load-path readers of libactiveview), so every library stays needed.
  if(SWD_MOLD_PROGRAM)
    target_link_options(${name} PRIVATE -fuse-ld=mold -Wl,--no-as-needed)
  endif()
  # One value per property: the discovered tests' properties are written out
  # as words, so a list value would shift every property after it. The tests
  # take the source and build folders from SWD_SOURCE_DIR and SWD_BUILD_DIR.
  set(props LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "SWD_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED ${A_FIXTURES_REQUIRED})
  endif()
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# swd_fuzz_target(<name> SOURCES ... [INCLUDES ...] [RUNS n] [MAX_LEN n])
# A libFuzzer program built with clang (ASan+UBSan) straight from the given
# sources, as bin/<name>, and the ctest test <name> that runs it for RUNS
# inputs from a fixed seed. clang++ must link -fsanitize=fuzzer; the probe
# runs again at every configure while it fails, so that installing clang later
# is noticed. Without it the target is left out, and under CI=true that stops
# the configure.
function(swd_fuzz_target name)
  cmake_parse_arguments(A "" "RUNS;MAX_LEN" "SOURCES;INCLUDES" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 10000)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 2048)
  endif()
  find_program(SWD_CLANGXX NAMES clang++ clang++-14)
  if(SWD_CLANGXX AND NOT SWD_CLANG_FUZZER)
    set(probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
    file(MAKE_DIRECTORY ${probe_dir})
    file(WRITE ${probe_dir}/probe.cpp
      "#include <cstddef>\n#include <cstdint>\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
    execute_process(
      COMMAND ${SWD_CLANGXX} -std=c++20 -fsanitize=fuzzer,address,undefined probe.cpp -o probe
      WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      set(SWD_CLANG_FUZZER ON CACHE INTERNAL "clang can build libFuzzer targets")
    else()
      set(SWD_CLANG_FUZZER OFF CACHE INTERNAL "clang can build libFuzzer targets")
    endif()
  endif()
  if(NOT (SWD_CLANGXX AND SWD_CLANG_FUZZER))
    if("$ENV{CI}" STREQUAL "true")
      message(FATAL_ERROR "CI=true: the fuzzer ${name} needs clang++ that links -fsanitize=fuzzer "
                          "(tools/deps installs clang and libclang-rt-14-dev)")
    endif()
    return()
  endif()

  # The fuzzers share their objects: a source compiled with the same flags
  # for another fuzzer is compiled once, under a name made of the source and
  # its flags. The codec's sources, which include only the codec's headers,
  # are compiled with the codec's own include folder for every fuzzer (five
  # take them).
  set(dir ${CMAKE_BINARY_DIR}/fuzz_objs)
  file(MAKE_DIRECTORY ${dir})
  set(base_flags -std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(own_flags ${base_flags})
  foreach(inc ${A_INCLUDES})
    list(APPEND own_flags -I${inc})
  endforeach()
  set(codec_src ${PROJECT_SOURCE_DIR}/platform/wirec/src/)
  get_property(made GLOBAL PROPERTY SWD_FUZZ_OBJECTS)
  set(objects)
  foreach(src ${A_SOURCES})
    set(flags ${own_flags})
    string(FIND "${src}" "${codec_src}" at)
    if(at EQUAL 0)
      set(flags ${base_flags} -I${PROJECT_SOURCE_DIR}/platform/wirec/include)
    endif()
    get_filename_component(obj_name ${src} NAME_WE)
    string(MD5 key "${flags};${src}")
    string(SUBSTRING ${key} 0 12 key)
    set(obj ${dir}/${obj_name}-${key}.o)
    if(NOT obj IN_LIST made)
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${SWD_CLANGXX} ${flags}
                -fsanitize=fuzzer-no-link,address,undefined -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src} DEPFILE ${obj}.d
        COMMENT "Compiling ${obj_name} for the fuzzers" VERBATIM)
      list(APPEND made ${obj})
    endif()
    list(APPEND objects ${obj})
  endforeach()
  set_property(GLOBAL PROPERTY SWD_FUZZ_OBJECTS ${made})
  set(bin ${CMAKE_BINARY_DIR}/bin/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${SWD_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} -o ${bin}
    DEPENDS ${objects} COMMENT "Linking ${name}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  add_test(NAME ${name} COMMAND ${bin} -runs=${A_RUNS} -max_len=${A_MAX_LEN} -len_control=0 -seed=1
                                       -max_total_time=60)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
