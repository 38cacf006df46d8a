# Shared compile options and target helpers.

add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE -Wall -Wextra -Wpedantic -Winvalid-pch)
# Source names in __FILE__ from the clone's root (see the compiler cache in
# CMakeLists.txt).
target_compile_options(qv_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# g++ 12 at -O2 reports -Wmismatched-new-delete for every Asio awaitable
# coroutine frame: the frame is allocated through the promise's operator new
# and freed through its matching delete, which that compiler's inlining loses
# track of (a false positive fixed in later releases). The same inlining makes
# it report -Wmaybe-uninitialized for members of a std::variant moved into a
# std::expected (an error kind with a default, a JSON value's type tag). Off
# for g++ 12 only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qv_options INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
# clang 16 implements the C++20 concepts that g++'s <expected> checks for but
# announces an older level, which hides std::expected; announce the right one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  target_compile_options(qv_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
if(QV_CCACHE)
  # Lets ccache hash the source behind a precompiled header instead of giving up.
  target_compile_options(qv_options INTERFACE -fpch-preprocess)
endif()
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
  # The programs of the sanitizer build are linked at a fixed address: as
  # position-independent executables each of them spends about a quarter second of
  # every start on millions of relocations of the sanitizers' global
  # descriptors, and a test run starts thousands of them.
  target_link_options(qv_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  # Every library a fuzz target links is instrumented for coverage and built
  # with the sanitizers; the targets themselves add libFuzzer's main (fuzz/).
  # -O1 keeps the runs fast and the reports readable.
  target_compile_options(qv_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    -O1 -gline-tables-only)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()

# Optimisation per configuration: release is -O2, the sanitizer build stays at -O0
# (coroutine-heavy translation units take several times longer at -O1).
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1" CACHE STRING "" FORCE)

# qv_program_path(<target> <function> <generator expression>): the path of a
# program built beside the tests (or of a fixture folder), returned by
# `const char* <function>()` from a generated unit of its own. No other unit
# then carries a path of this clone, so the compiler cache serves a second
# clone of the same commit; the unit stays out of the batches, which it would
# otherwise make miss.
function(qv_program_path target fn value)
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_${fn}.cpp)
  file(GENERATE OUTPUT ${_unit} CONTENT "const char* ${fn}() { return \"${value}\"; }\n")
  target_sources(${target} PRIVATE ${_unit})
  set_source_files_properties(${_unit} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Test executables reuse the one test precompiled header.
function(qv_use_test_pch target)
  qv_use_pch(${target} qv_test_pch)
endfunction()

# qv_pch_target(<name> <headers>...): an object library <name> that only builds
# a precompiled header of <headers>, for qv_use_pch. The header records the
# absolute paths of this clone, so it is built outside the compiler cache (one
# from another clone's cache would name that clone's files); the units that use
# it hash its sum instead (cmake/pch_sum.cmake), so a second clone's units hit
# the cache. Give <name> the compile options of its users (link the same
# libraries): a precompiled header is used only under the options it was made with.
function(qv_pch_target name)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.cpp)
  target_precompile_headers(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "")
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_pch ${_dir}/cmake_pch.hxx.pch)
  else()
    set(_pch ${_dir}/cmake_pch.hxx.gch)
  endif()
  add_custom_command(OUTPUT ${_pch}.sum
    COMMAND ${CMAKE_COMMAND} -DPCH=${_pch} -DCOMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json
      -DSOURCE=${_dir}/cmake_pch.hxx.cxx -DSRC_DIR=${PROJECT_SOURCE_DIR} -DBIN_DIR=${CMAKE_BINARY_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
    DEPENDS ${_pch} ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
    COMMENT "Summing the precompiled header of ${name} for the compiler cache")
  add_custom_target(${name}_sum DEPENDS ${_pch}.sum)
  set_target_properties(${name} PROPERTIES QV_PCH_FILE ${_pch})
  add_dependencies(${name}_sum ${name})
endfunction()

# qv_use_pch(<target> <pch target>): <target>'s units use the header of a
# qv_pch_target. Clang is given the header through its driver's own
# -include-pch, whose path ccache takes relative to the clone (CMake's reuse
# passes it behind -Xclang, which ccache hashes as it stands).
function(qv_use_pch target pch)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    get_target_property(_pch ${pch} QV_PCH_FILE)
    target_compile_options(${target} PRIVATE "SHELL:-include-pch ${_pch}")
  else()
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
  add_dependencies(${target} ${pch}_sum)
endfunction()

# qv_unity(<target>...): the target's units compiled in batches. At -O0 with the
# sanitizers most of a unit's time is the code of the inline templates it uses
# (the test framework, JSON values, the record drivers), which a batch emits
# once instead of once per unit. File-local helpers then share one unit: give
# them names that do not meet their batch neighbours', or a named namespace.
option(QV_UNITY "Compile the libraries and tests in batches" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "Units in one batch when QV_UNITY is on")
function(qv_unity)
  if(QV_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
endfunction()

# qv_waiting_tests(<target> <gtest filter>): tests of the target that wait out
# real deadlines (a minute and more at next to no CPU). They are registered in
# tests/waiting with the label "waits", so that `make test` runs them in a ctest
# of their own beside the main run instead of holding one of its slots; a plain
# `ctest` in the build folder still runs them with the rest. The caller leaves
# them out of its own registration.
set(QV_TEST_ENV "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
# Put before the command of a test that starts a browser or a desktop session:
# it runs in a home of its own (tests/scripts/own_home.sh).
set(QV_OWN_HOME ${PROJECT_SOURCE_DIR}/tests/scripts/own_home.sh)
# The sanitizers name the frames of their reports with the compiler's own
# symbolizer (llvm-16); Debian installs it under a versioned name only.
find_program(QV_SYMBOLIZER llvm-symbolizer-16)
if(QV_SYMBOLIZER)
  list(APPEND QV_TEST_ENV "ASAN_SYMBOLIZER_PATH=${QV_SYMBOLIZER}")
endif()
function(qv_waiting_tests target filter)
  set_property(GLOBAL APPEND PROPERTY QV_WAITING_TESTS "${target}|${filter}")
endfunction()

# qv_root_tests(<target> <gtest filter>): tests of the target that need root
# and skip without it (GTEST_SKIP). Whichever registration their cases fall in,
# each suite of them is a test of its own, <target>.<suite>[.<s>].root, with the
# label "root" (cmake/suite_tests.cmake): ctest reports it skipped in a run
# without root, and `make test-root` runs them through sudo.
function(qv_root_tests target filter)
  set_property(TARGET ${target} APPEND PROPERTY QV_ROOT_TESTS "${filter}")
endfunction()

# qv_discover_tests(<target> [TEST_FILTER <gtest filter>] [SUFFIX <s>]
#                   [ENVIRONMENT <vars>...] [LABELS <labels>...] [COST <n>]):
# the target's tests, one ctest test per suite (<target>.<suite>, then .<s>
# when given: a suite split over two calls needs it), listed when ctest
# starts and again only once the program or these settings changed.
function(qv_discover_tests target)
  cmake_parse_arguments(ARG "" "TEST_FILTER;COST;SUFFIX" "ENVIRONMENT;LABELS" ${ARGN})
  get_property(_n TARGET ${target} PROPERTY QV_DISCOVERIES)
  if(NOT _n)
    set(_n 0)
  endif()
  math(EXPR _next "${_n} + 1")
  set_property(TARGET ${target} PROPERTY QV_DISCOVERIES ${_next})
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${_n})
  file(GENERATE OUTPUT ${_base}_include.cmake CONTENT "set(QV_EXE [==[$<TARGET_FILE:${target}>]==])
set(QV_NAME [==[${target}]==])
set(QV_FILTER [==[${ARG_TEST_FILTER}]==])
set(QV_ROOT [==[$<JOIN:$<TARGET_PROPERTY:${target},QV_ROOT_TESTS>,:>]==])
set(QV_ENV [==[${ARG_ENVIRONMENT}]==])
set(QV_LABELS [==[${ARG_LABELS}]==])
set(QV_COST [==[${ARG_COST}]==])
set(QV_SUFFIX [==[${ARG_SUFFIX}]==])
set(QV_LIST_TIMEOUT ${QV_DISCOVERY_TIMEOUT})
set(QV_OUT [==[${_base}_tests.cmake]==])
set(QV_INCLUDE [==[${_base}_include.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_base}_include.cmake)
endfunction()

# qv_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SLOW_TESTS <gtest filter>]
#            [WAITING_TESTS <gtest filter>] [ROOT_TESTS <gtest filter>])
# A library is include/<name>/*.hpp, src/*.cpp and tests/*_test.cpp beside this call.
# Tests matching SLOW_TESTS (seconds of real work each) are scheduled first so
# that they run beside the others instead of lengthening the run; tests matching
# WAITING_TESTS go to qv_waiting_tests; those matching ROOT_TESTS to qv_root_tests.
function(qv_library name)
  cmake_parse_arguments(ARG "" "SLOW_TESTS;WAITING_TESTS;ROOT_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC qv_options ${ARG_DEPS})
    qv_unity(${name})
  else()
    # Header-only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE qv_options ${ARG_DEPS})
  endif()
  if(QV_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(_tests)
      add_executable(${name}_tests ${_tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      qv_use_test_pch(${name}_tests)
      qv_unity(${name}_tests)
      # Every test but the slow and the waiting ones, then the slow ones first.
      set(_apart ${ARG_SLOW_TESTS} ${ARG_WAITING_TESTS})
      list(JOIN _apart ":" _apart)
      if(_apart)
        qv_discover_tests(${name}_tests TEST_FILTER "-${_apart}" ENVIRONMENT "${QV_TEST_ENV}")
      else()
        qv_discover_tests(${name}_tests ENVIRONMENT "${QV_TEST_ENV}")
      endif()
      if(ARG_SLOW_TESTS)
        qv_discover_tests(${name}_tests TEST_FILTER "${ARG_SLOW_TESTS}" SUFFIX slow ENVIRONMENT "${QV_TEST_ENV}"
          COST 100000)
      endif()
      if(ARG_WAITING_TESTS)
        qv_waiting_tests(${name}_tests "${ARG_WAITING_TESTS}")
      endif()
      if(ARG_ROOT_TESTS)
        qv_root_tests(${name}_tests "${ARG_ROOT_TESTS}")
      endif()
    endif()
  endif()
endfunction()
