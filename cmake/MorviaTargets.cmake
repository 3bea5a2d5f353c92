# Helpers shared by every package, test, benchmark and fuzz target.

function(morvia_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Adds every folder below <root> that holds a CMakeLists.txt, shallow first.
function(morvia_add_package_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_SOURCE_DIR}/${root} ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    # A developer build may take only some test folders (regex on the path).
    if(MORVIA_TEST_FILTER AND NOT root MATCHES "^(src|tools)$" AND NOT "${root}/${dir}" MATCHES "${MORVIA_TEST_FILTER}")
      continue()
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${root}/${dir} ${CMAKE_BINARY_DIR}/${root}/${dir})
  endforeach()
endfunction()

# morvia_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per package folder; headers are included as
# "lib/io/data_output_x.h" relative to src/.
function(morvia_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  morvia_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY MORVIA_LIBRARIES ${name})
endfunction()

# morvia_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
function(morvia_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  morvia_warnings(${name})
  set(props "")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_TIMEOUT)
    list(APPEND props TIMEOUT ${A_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}." PROPERTIES ${props})
endfunction()

# morvia_bench(<name> SOURCES ... [DEPS ...])
function(morvia_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  morvia_warnings(${name})
endfunction()

# The agent's allocator: tcmalloc keeps freed pages for the next harvest
# instead of faulting them in afresh (the memory is given back once a minute).
# Linked even though nothing names it, so its malloc replaces the C library's.
function(morvia_link_allocator target)
  if(TARGET PkgConfig::TCMALLOC)
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed PkgConfig::TCMALLOC -Wl,--pop-state)
  endif()
endfunction()

# morvia_fuzz(<name> SOURCES ... [DEPS ...]); only in a clang build with MORVIA_FUZZ.
function(morvia_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
