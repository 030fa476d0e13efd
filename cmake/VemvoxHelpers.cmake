# The label of a test folder: its first path component under tests/ ("core"
# for tests/core/...), so `ctest -L core` runs that folder and a new folder has
# its label without anyone writing it. Empty outside tests/.
function(vx_test_folder_label out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${rel}")
  if(folder STREQUAL "" OR folder MATCHES "^\\.\\.")
    set(folder "")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# Labels every test of the calling folder. A directory label reaches the tests
# that GoogleTest discovery adds when ctest runs, too.
function(vx_label_test_folder label)
  if(label)
    get_property(labels DIRECTORY PROPERTY LABELS)
    if(NOT label IN_LIST labels)
      set_property(DIRECTORY APPEND PROPERTY LABELS ${label})
    endif()
  endif()
endfunction()

# Qt's test library names each program's own folders to its headers
# (QT_TESTCASE_BUILDDIR, QT_TESTCASE_SOURCEDIR; only QFINDTESTDATA reads them,
# and no test of ours does), which would make the shared precompiled header
# of the GUI test programs (tests/CMakeLists.txt) fit none but its own: the
# programs that share it, and the one that makes it, go without them.
function(vx_test_pch_flags target)
  target_compile_options(${target} PRIVATE -UQT_TESTCASE_BUILDDIR -UQT_TESTCASE_SOURCEDIR)
endfunction()

# vx_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#             [TIMEOUT <seconds>] [COST <n>] [SERIAL] [ENVIRONMENT <VAR=value...>]
#             [AT_200] [FILTER <gtest filter>] [FILTER_200 <gtest filter>])
# Builds a GoogleTest program and registers each of its tests with CTest,
# labelled with its folder (see vx_test_folder_label) and any LABELS given.
# SERIAL keeps its tests from running alongside others (shared ports, namespaces).
# LABELS long marks real-time runs of half a minute and more, which the
# sanitizer pass leaves out (they find nothing there that shorter tests miss).
# COST makes a fresh build's ctest start these tests first (long transfers that
# would otherwise start last and stretch the run).
# AT_200 registers the program's tests a second time, run at 200 % (the test
# mains take `--scale=2` from the command line): picture tests
# check both scales from one build of their sources. FILTER and FILTER_200 pick
# the tests of each run where their names carry the scale.
function(vx_add_test name)
  cmake_parse_arguments(T "SERIAL;AT_200" "TIMEOUT;COST;FILTER;FILTER_200" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # The shared precompiled header of the GUI test programs (tests/CMakeLists.txt).
  if(TARGET vxtest_pch_gui AND "Qt6::Widgets" IN_LIST T_LIBS AND "Qt6::Test" IN_LIST T_LIBS)
    target_precompile_headers(${name} REUSE_FROM vxtest_pch_gui)
    vx_test_pch_flags(${name})
  endif()
  # A folder the sanitizer pass leaves out (tests/CMakeLists.txt): the program
  # is built only if asked for, and no test of it is registered.
  if(VX_TESTS_NOT_RUN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  vx_test_folder_label(folder)
  vx_label_test_folder(${folder})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # Test programs run as the program itself does: without an OpenGL
  # integration unless a test asks for one, so no test depends on the
  # machine's GL driver (nor reports what that driver leaks).
  set(env "${T_ENVIRONMENT}")
  if(NOT env MATCHES "QT_XCB_GL_INTEGRATION=")
    list(APPEND env "QT_XCB_GL_INTEGRATION=none")
  endif()
  if(NOT env MATCHES "QT_QPA_OFFSCREEN_NO_GLX=")
    list(APPEND env "QT_QPA_OFFSCREEN_NO_GLX=1")
  endif()
  if(NOT env MATCHES "QT_QUICK_BACKEND=")
    list(APPEND env "QT_QUICK_BACKEND=software")
  endif()
  # The tests run under env(1) with these settings: test discovery hands a
  # list-valued ENVIRONMENT property on as separate words, so a test saw only
  # the first entry (and its discovery none).
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${env})
  # Picture programs run a second time at 200 %, with their own filter.
  set(scales 1)
  if(T_AT_200)
    list(APPEND scales 2)
  endif()
  foreach(scale IN LISTS scales)
    set(filter)
    set(extra)
    if(scale EQUAL 2)
      set(extra EXTRA_ARGS --scale=2)
      if(T_FILTER_200)
        set(filter TEST_FILTER ${T_FILTER_200})
      endif()
    elseif(T_FILTER)
      set(filter TEST_FILTER ${T_FILTER})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      ${filter}
      ${extra}
      PROPERTIES ${props})
  endforeach()
endfunction()

# A test run of a fuzz target replays its seeds and then explores for a while;
# longer campaigns are run by hand. This caps every target's time as a test
# (scripts/test.sh sets it; empty: each target's own bound).
set(VEMVOX_FUZZ_MAX_SECONDS "" CACHE STRING "Seconds a fuzz target runs at most as a test (empty: its own bound)")

# vx_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [SECONDS <n>] [CORPUS <dir>])
# A libFuzzer target, built only with clang and VEMVOX_FUZZ. It also runs as a
# CTest test for a bounded time so that CI exercises it.
function(vx_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VEMVOX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(VEMVOX_FUZZ_MAX_SECONDS AND VEMVOX_FUZZ_MAX_SECONDS LESS F_SECONDS)
    set(F_SECONDS ${VEMVOX_FUZZ_MAX_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(args -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=0)
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name} ${args})
  vx_test_folder_label(folder)
  vx_label_test_folder(${folder})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${F_SECONDS}0)
endfunction()
