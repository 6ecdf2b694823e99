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
function(qor_module target dir)
  cmake_parse_arguments(A "" "" "AREAS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${target} SHARED ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  foreach(area ${A_AREAS})
    if(TARGET qor_${area})
      target_link_libraries(${target} PRIVATE qor_${area})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE qor_host_interface)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             PREFIX "lib")
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  add_dependencies(qor_modules ${target})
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
  foreach(lib ${A_LIBS})
    if(TARGET ${lib})
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE qor_test_support GTest::gtest_main GTest::gmock Threads::Threads)
  # GoogleTest dominates the compile time of a test file: parse it once per program.
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <string> <vector> <cmath> <cstring>
                                              <functional> <memory>)
  target_compile_definitions(${target} PRIVATE QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               QOR_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
                                               QOR_MODULE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
                                               QOR_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(A_NEEDS_MODULES)
    add_dependencies(${target} qor_modules qor)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${dir})
endfunction()
