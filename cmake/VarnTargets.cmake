# varn_library(<name> [DEPS <targets>...])
#
# Builds the calling folder's *.cpp files (not its subfolders) into the static
# library <name>. A folder that has no sources yet gives an interface library,
# so later work only adds files and never touches the build description.
function(varn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every library of the core, for tests and benchmarks that may use any of them.
set(VARN_ALL_LIBRARIES
  varn_flows varn_engine varn_events varn_journal varn_records varn_policy varn_runtime varn_support
  CACHE INTERNAL "")

# varn_register_tests(<dir>)
#
# The one place where GoogleTest files become tests: every *_test.cpp under
# <dir> is built into its own executable and registered with CTest, so a test
# file cannot exist without running. Labels come from the file name:
#   *concurrent*   also run under ThreadSanitizer (label "concurrent")
#   *postgres*     needs VARN_TEST_POSTGRES_URL   (label "postgres")
function(varn_register_tests dir)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  find_package(GTest REQUIRED)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    # tests/<sub>/... links varn_<sub> (and what it needs); other tests link everything.
    file(RELATIVE_PATH rel ${dir} ${src})
    string(REGEX MATCH "^[^/]+" sub "${rel}")
    if(NOT rel STREQUAL sub AND TARGET varn_${sub})
      set(libs varn_${sub})
    else()
      set(libs ${VARN_ALL_LIBRARIES})
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set(labels "")
    if(name MATCHES "concurrent")
      list(APPEND labels concurrent)
    endif()
    if(name MATCHES "postgres")
      list(APPEND labels postgres)
    endif()
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "VARN_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp"
      TIMEOUT 600)
  endforeach()

  # A library built from sources needs a test folder of its own with tests in
  # it: a lost or emptied folder fails the configure step instead of leaving
  # the library untested without anyone noticing.
  foreach(lib IN LISTS VARN_ALL_LIBRARIES)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      string(REGEX REPLACE "^varn_" "" sub ${lib})
      file(GLOB_RECURSE own_tests CONFIGURE_DEPENDS ${dir}/${sub}/*_test.cpp)
      if(NOT own_tests)
        message(FATAL_ERROR "tests/${sub}/ holds no *_test.cpp: library ${lib} would go untested")
      endif()
    endif()
  endforeach()
endfunction()

# varn_header_check(<name>)
#
# Builds the object library <name> from one generated source that includes
# every header under src/, twice: two headers that clash (a class defined in
# both, a macro that breaks another) or a header without its include guard
# fail the build. The list is globbed when the build is configured, so a new
# header is covered without touching this file. Headers that need Python.h
# (those under src/python/ and any that include it) are added only when the
# binding's library is built, compiled as it is (limited API).
function(varn_header_check name)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
       ${PROJECT_SOURCE_DIR}/src/*.h)
  list(SORT headers)
  set(core "")
  set(python "")
  foreach(header IN LISTS headers)
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} python_include
         REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]Python\\.h[>\"]")
    if(header MATCHES "^python/" OR python_include)
      list(APPEND python ${header})
    else()
      list(APPEND core ${header})
    endif()
  endforeach()
  if(NOT TARGET varn_python)
    set(python "")
  endif()

  set(text "// Generated when the build is configured (varn_header_check in cmake/VarnTargets.cmake).\n")
  if(python)
    string(APPEND text "#define PY_SSIZE_T_CLEAN\n#include <Python.h>\n")
  endif()
  foreach(round 1 2)
    foreach(header IN LISTS core python)
      string(APPEND text "#include \"${header}\"\n")
    endforeach()
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "${text}" @ONLY)

  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${VARN_ALL_LIBRARIES})
  if(python)
    find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
    target_compile_definitions(${name} PRIVATE Py_LIMITED_API=0x030B0000)
    target_include_directories(${name} PRIVATE ${Python3_INCLUDE_DIRS})
  endif()
endfunction()

# varn_register_benchmarks(<dir>): every *_bench.cpp becomes a Google Benchmark
# program; <sub>_..._bench.cpp links varn_<sub> when there is such a library.
function(varn_register_benchmarks dir)
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    string(REGEX MATCH "^[^_]+" sub "${name}")
    if(TARGET varn_${sub})
      set(libs varn_${sub})
    else()
      set(libs ${VARN_ALL_LIBRARIES})
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${libs} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()
