# Build helpers shared by every directory.

# qor_common_area(<area> [DEPENDS <areas>...] [LIBS <libs>...])
# Builds common/<area>/*.cpp into the PIC static library qor_<area>.
function(qor_common_area area)
  cmake_parse_arguments(A "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(qor_${area} STATIC ${srcs})
  qor_sanitizer_optimize(${srcs})
  target_include_directories(qor_${area} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${area}/include
                                               ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(qor_${area} PUBLIC qor_host_interface ${A_LIBS})
  foreach(dep ${A_DEPENDS})
    if(TARGET qor_${dep})
      target_link_libraries(qor_${area} PUBLIC qor_${dep})
    endif()
  endforeach()
  set_target_properties(qor_${area} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# qor_module(<target> <dir> AREAS <areas>...)
# A loadable module: the sources of modules/<dir> plus the common areas it uses.
# The module's own code (everything but entry.cpp and module_image.cpp, and but
# the subdirectory numerics/, which is a library of its own) is also a PIC static
# library <target>_core, so that tests link the procedure's routines directly.
# modules/<dir>/numerics/*.cpp, when present, is the static library
# qor_<dir>_numerics, linked whole into the module (it exports its entries).
function(qor_module target dir)
  cmake_parse_arguments(A "" "" "AREAS" ${ARGN})
  set(mdir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${mdir}/*.cpp)
  set(entry_srcs)
  set(core_srcs)
  set(num_srcs)
  foreach(f ${all_srcs})
    if(f STREQUAL "${mdir}/entry.cpp" OR f STREQUAL "${mdir}/module_image.cpp")
      list(APPEND entry_srcs ${f})
    elseif(f MATCHES "^${mdir}/numerics/")
      list(APPEND num_srcs ${f})
    else()
      list(APPEND core_srcs ${f})
    endif()
  endforeach()
  set(area_libs)
  foreach(area ${A_AREAS})
    if(TARGET qor_${area})
      list(APPEND area_libs qor_${area})
    endif()
  endforeach()
  qor_sanitizer_optimize(${all_srcs})
  set(whole)
  if(num_srcs)
    add_library(qor_${dir}_numerics STATIC ${num_srcs})
    target_include_directories(qor_${dir}_numerics PUBLIC ${mdir}/numerics/include ${mdir})
    target_link_libraries(qor_${dir}_numerics PUBLIC ${area_libs} qor_host_interface ${OPENBLAS_LIBRARY}
                                                     Threads::Threads)
    set_target_properties(qor_${dir}_numerics PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                         VISIBILITY_INLINES_HIDDEN ON)
    if(NOT core_srcs)
      list(APPEND whole qor_${dir}_numerics)
    endif()
  endif()
  if(core_srcs)
    add_library(${target}_core STATIC ${core_srcs})
    target_include_directories(${target}_core PUBLIC ${mdir})
    target_link_libraries(${target}_core PUBLIC ${area_libs} qor_host_interface)
    if(num_srcs)
      # Linked whole wherever it is linked: one link feature for the library everywhere.
      target_link_libraries(${target}_core PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,qor_${dir}_numerics>")
    endif()
    set_target_properties(${target}_core PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                    VISIBILITY_INLINES_HIDDEN ON)
    list(APPEND whole ${target}_core)
  endif()
  add_library(${target} SHARED ${entry_srcs})
  target_include_directories(${target} PRIVATE ${mdir})
  foreach(lib ${whole})
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  target_link_libraries(${target} PRIVATE ${area_libs} qor_host_interface)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             PREFIX "lib")
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  # clang leaves the sanitizer runtime out of shared libraries (the program
  # that loads the module carries it), so its symbols stay undefined there.
  if(NOT (QOR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  add_dependencies(qor_modules ${target})
  # Installed beside the program's bin/, where qor looks for its modules.
  install(TARGETS ${target} LIBRARY DESTINATION lib)
endfunction()

# Test sources compile at -O0 in the optimized and the thread-sanitizer builds
# (their own time is mostly assertions and fixtures; the library they exercise
# keeps its optimization), except the dense second methods listed in
# tests/sanitizer_optimize, which take -O1 there: compiled whole at -O0 those
# took twice the first stage's test time, whole at -O1 the test sources were
# half again the compile time of all of them at -O0.
if(QOR_SANITIZE MATCHES "thread" OR (QOR_OPTIMIZE STREQUAL "" AND NOT QOR_SANITIZE
                                     AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug"))
  set(QOR_TEST_SOURCES_O0 ON)
else()
  set(QOR_TEST_SOURCES_O0 OFF)
endif()

# Compile settings every test program shares, so that one precompiled header
# serves them all. The test sources are most of the compile time of a build, so
# they are compiled more cheaply than the library code they exercise (above);
# under AddressSanitizer and UBSan the test code itself is not instrumented
# (their checks added a third and half again to its compile time, and the
# tests' own dense loops were much of the sanitized run): the library code, the
# modules and qor keep every check, and the memory tests hand them still comes
# from AddressSanitizer's allocator, red zones and all.
function(qor_test_compile_settings target)
  target_compile_definitions(${target} PRIVATE QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               QOR_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
                                               QOR_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
                                               QOR_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(QOR_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(QOR_SANITIZE MATCHES "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=address)
  endif()
  # The sanitizers' reports place a fault by the library's lines; the test
  # code's frames keep their names, and without line tables its units compile
  # a quarter faster.
  if(QOR_SANITIZE)
    target_compile_options(${target} PRIVATE -g0)
  endif()
  if(QOR_TEST_SOURCES_O0)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# GoogleTest dominates the compile time of a test file: it is parsed once per
# build, by a small program of its own whose header the test programs reuse
# (a test program as the owner would pull its libraries into every build that
# needs any test program).
function(qor_test_pch)
  if(TARGET qor_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qor_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(qor_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/qor_test_pch.cpp)
  target_link_libraries(qor_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  qor_test_compile_settings(qor_test_pch)
  target_precompile_headers(qor_test_pch PRIVATE <gtest/gtest.h> <string> <vector> <cmath> <cstring>
                                                 <functional> <memory>)
endfunction()

# In the sanitizer build (Debug, -O0) a few loops were most of the test stage's
# time: the dense second methods of the tests and some library kernels. The
# sources listed in tests/sanitizer_optimize (paths from the project root) are
# compiled at -O1 there, still instrumented (a test source in a unit of its own,
# so that the rest stays at -O0). The optimized and the thread-sanitizer builds
# compile only the test sources at -O0, so there the listed test sources alone
# take -O1.
function(qor_sanitizer_optimize)
  set(library_too ON)
  if(NOT (QOR_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND QOR_OPTIMIZE STREQUAL ""))
    set(library_too OFF)
    if(NOT QOR_TEST_SOURCES_O0)
      return()
    endif()
  endif()
  set(list_file ${CMAKE_SOURCE_DIR}/tests/sanitizer_optimize)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} listed REGEX "^[^#]")
  foreach(f ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel IN_LIST listed AND (library_too OR rel MATCHES "^tests/"))
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS -O1 SKIP_UNITY_BUILD_INCLUSION ON
                                                 SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# qor_test_dir(<dir> LIBS <libs>...)
# One test program per directory of tests/, registered test by test with CTest.
function(qor_test_dir dir)
  cmake_parse_arguments(A "NEEDS_MODULES" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${dir})
  add_executable(${target} ${srcs})
  qor_sanitizer_optimize(${srcs})
  foreach(lib ${A_LIBS})
    if(TARGET ${lib})
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE qor_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  qor_test_pch()
  target_precompile_headers(${target} REUSE_FROM qor_test_pch)
  qor_test_compile_settings(${target})
  # Test files are compiled several to a unit: the templates of GoogleTest and
  # of the JSON reader they share are then instantiated and emitted once per
  # unit instead of once per file, which was most of a build's time.
  if(NOT QOR_TEST_UNITY_BATCH EQUAL 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QOR_TEST_UNITY_BATCH})
  endif()
  if(A_NEEDS_MODULES)
    add_dependencies(${target} qor_modules qor)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${dir})
endfunction()
