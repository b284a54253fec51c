# Small helpers so that each module's CMakeLists stays a few lines long.
#
#   quelma_module(NAME SOURCES a.cpp b.cpp DEPS base fmt::fmt PKG vips)
#     a static library `NAME` whose headers are included as "NAME/x.h" (from app/),
#     linking DEPS publicly; PKG names pkg-config modules it needs.
#   quelma_test(NAME SOURCES x_test.cpp DEPS mod)
#     a GoogleTest executable registered with CTest (tests run from the build folder).
#   quelma_fuzz(NAME SOURCES x_fuzz.cpp DEPS mod)
#     a libFuzzer target, built only when QUELMA_FUZZ is on.

set(QUELMA_APP_DIR ${CMAKE_SOURCE_DIR}/app)
set(QUELMA_SHARED_DIR ${CMAKE_SOURCE_DIR}/../shared CACHE PATH "the shared media and models folder")

function(quelma_pkg target visibility)
  foreach(pkg ${ARGN})
    string(MAKE_C_IDENTIFIER "PC_${pkg}" var)
    if(NOT TARGET PkgConfig::${var})
      pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
    endif()
    target_link_libraries(${target} ${visibility} PkgConfig::${var})
  endforeach()
endfunction()

function(quelma_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${QUELMA_APP_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  quelma_pkg(${name} PUBLIC ${M_PKG})
endfunction()

function(quelma_test name)
  if(NOT QUELMA_TESTS OR QUELMA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quelma_pkg(${name} PRIVATE ${T_PKG})
  target_compile_definitions(${name} PRIVATE
    QUELMA_SHARED_DIR="${QUELMA_SHARED_DIR}"
    QUELMA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUELMA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

function(quelma_fuzz name)
  if(NOT QUELMA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QUELMA_FUZZ_TARGETS ${name})
endfunction()

#   quelma_bench(NAME SOURCES x_bench.cpp DEPS mod)
#     a benchmark program (Google Benchmark available as benchmark::benchmark), built into
#     build/bench/; a script bench/NAME.sh runs it beside its reference.
function(quelma_bench name)
  if(NOT QUELMA_BENCH OR QUELMA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  quelma_pkg(${name} PRIVATE ${B_PKG})
  target_compile_definitions(${name} PRIVATE
    QUELMA_SHARED_DIR="${QUELMA_SHARED_DIR}" QUELMA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
