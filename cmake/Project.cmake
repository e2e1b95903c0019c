# Helpers that make adding a library, a program or a test suite one line.
find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/TestDiscovery.cmake)

add_compile_options(-Wall -Wextra)
# A new warning fails the build; KP_WERROR=OFF for a compiler that warns where
# this one does not.
if(KP_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 reports an overlap inside libstdc++'s own string copy wherever a
# literal is put in front of a temporary string, a false report that GCC 13
# no longer makes: no code of ours can take it away.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(KP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KP_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # GCC warns that ThreadSanitizer does not model the fences inside Boost.Asio's
  # headers; the warning is about the tool, not this code, so it stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=tsan)
  endif()
endif()
# GCC's sanitizer instrumentation makes its maybe-uninitialized analysis
# report values the code always sets (inside libstdc++'s regex among others);
# GCC's manual advises against that check with sanitizers and -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (KP_SANITIZE OR KP_TSAN))
  add_compile_options(-Wno-maybe-uninitialized)
endif()
# Fuzz builds instrument every library for coverage; only the fuzz targets
# link libFuzzer's driver (fuzz/CMakeLists.txt).
if(KP_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitized and fuzz builds link some 400 large test programs, and scripts/test
# holds three builds at once: position-dependent programs with compressed debug
# sections take some 40% less disk and run the same.
if(KP_SANITIZE OR KP_FUZZ)
  add_compile_options(-gz)
  add_link_options(-Wl,--compress-debug-sections=zlib
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Debian's hardening (dpkg-buildflags with hardening=+all) in every build that
# is not instrumented: the programs run as root and read bytes from outside.
# Position-independent executables are the compilers' default on Debian;
# CMAKE_POSITION_INDEPENDENT_CODE, with the linker's flag checked here, asks
# for them elsewhere. Fortified functions need an optimising build: a language
# whose flags do not optimise (Debug's -O0) goes without, as glibc would only
# warn there.
if(NOT (KP_SANITIZE OR KP_TSAN OR KP_FUZZ))
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  include(CheckPIESupported)
  check_pie_supported()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" kp_build_type)
  foreach(lang C CXX)
    # The last -O of the language's flags decides, as it does for the compiler.
    separate_arguments(kp_flags UNIX_COMMAND "${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${kp_build_type}}")
    set(kp_optimise "-O0")
    foreach(flag ${kp_flags})
      if(flag MATCHES "^-O")
        set(kp_optimise "${flag}")
      endif()
    endforeach()
    if(NOT kp_optimise STREQUAL "-O0")
      add_compile_options($<$<COMPILE_LANGUAGE:${lang}>:-D_FORTIFY_SOURCE=2>)
    endif()
  endforeach()
endif()

# Build information shown in the product lines.
string(TIMESTAMP KP_BUILD_DATE "%Y-%m-%d" UTC)
set(KP_BUILD_NUMBER "1" CACHE STRING "Build number shown in the product lines")
set(KP_BUILD_ARCH "${CMAKE_SYSTEM_PROCESSOR}")

# kp_unit(<library> LAYER <n> FOLDERS <folders...> [EXCLUDE <folders...>] [DEPS <libraries...>])
# One static library for each unit (or knot) of the layer table, made from every
# .cpp/.c below its folders but those of the units nested in them (EXCLUDE) and
# those of a program/ folder. cmake/Units.cmake, which scripts/includegraph
# --cmake writes from the layers and the includes, holds one line for each; it
# links the libraries of the units its files include, all of lower layers or of
# its own knot. Headers are included by their path from the repository root.
function(kp_unit lib)
  cmake_parse_arguments(ARG "" "LAYER" "FOLDERS;EXCLUDE;DEPS" ${ARGN})
  set(srcs)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${PROJECT_SOURCE_DIR}/${folder}/*.cpp" "${PROJECT_SOURCE_DIR}/${folder}/*.c")
    list(APPEND srcs ${found})
  endforeach()
  foreach(folder ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${folder}/")
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/program/")
  if(NOT srcs)
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    if(ARG_DEPS)
      target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
    endif()
  else()
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    add_dependencies(${lib} kp_rpcgen_headers)
    target_compile_definitions(${lib} PRIVATE
      KP_RELEASE="${PROJECT_VERSION}" KP_BUILD_NUMBER="${KP_BUILD_NUMBER}"
      KP_BUILD_DATE="${KP_BUILD_DATE}" KP_BUILD_ARCH="${KP_BUILD_ARCH}"
      KP_BUILD_INFO="${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_BUILD_TYPE}")
    if(ARG_DEPS)
      target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY KP_UNIT_LIBRARIES ${lib})
  set_property(GLOBAL PROPERTY KP_UNIT_FOLDERS_${lib} ${ARG_FOLDERS})
endfunction()

# kp_library(<folder> [DEPS <targets...>])
# A top folder's libraries by one name (folder with "/" as "_"): an interface
# library over the unit libraries of kp_unit whose folders lie in it, for
# programs, demos and tests that use the folder as a whole; the outside
# libraries in DEPS are linked by each of those units. Files under a program/
# sub-folder go into <name>_program, an object library for its programs only.
function(kp_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" target "${folder}")
  get_property(libs GLOBAL PROPERTY KP_UNIT_LIBRARIES)
  set(mine)
  foreach(lib ${libs})
    get_property(folders GLOBAL PROPERTY KP_UNIT_FOLDERS_${lib})
    foreach(f ${folders})
      if(f STREQUAL folder OR f MATCHES "^${folder}/")
        list(APPEND mine ${lib})
        break()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES mine)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${mine})
  if(ARG_DEPS)
    foreach(lib ${mine})
      get_target_property(type ${lib} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
      else()
        target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
      endif()
    endforeach()
  endif()
  file(GLOB_RECURSE progsrcs CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/${folder}/*.cpp" "${PROJECT_SOURCE_DIR}/${folder}/*.c")
  list(FILTER progsrcs INCLUDE REGEX "/program/")
  if(progsrcs)
    add_library(${target}_program OBJECT ${progsrcs})
    target_link_libraries(${target}_program PUBLIC ${target})
  endif()
endfunction()

# kp_program(<name> SOURCES <files...> DEPS <targets...>)
# Every program and demo goes into one folder, bin/ of the build folder, so that
# a program finds the others beside itself; each finds the build's libraries
# relative to itself (bin/ -> platform/lib/), so a copy of bin/ and platform/lib/
# kept side by side runs as the build folder does.
function(kp_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                        BUILD_RPATH_USE_ORIGIN ON)
endfunction()

# kp_benchmark(<name> SOURCES <files...> DEPS <targets...>)
function(kp_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kp_tests(<folder> [TIMEOUT <seconds>] [EXCLUDE <sub-folders...>] DEPS <targets...>)
# One GoogleTest program per tested folder, built from tests/<folder>/**/*_test.cpp;
# each test case is its own CTest entry, so every case runs in a fresh process.
# A case that runs past TIMEOUT (default 60 s, a unit case's need many times over)
# counts as hung; folders whose cases start programs or peers give a larger one.
function(kp_tests folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  string(REPLACE "/" "_" target "${folder}")
  set(target "${target}_tests")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp")
  # The tests of units nested in the folder are programs of their own.
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${folder}/${sub}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kp_test_support GTest::gmock GTest::gtest_main)
  # 77: a program that runs itself under tests/support/netns-run ends so where no
  # namespace of its own can be made (its one line says why).
  kp_discover_tests(${target} TIMEOUT ${ARG_TIMEOUT} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# kp_suite_program(<out> <filter>): the test program among those listed in the
# global property KP_SUITE_PROGRAMS whose files hold the cases of the suite a
# gtest filter starts with, for the cases a test runs in namespaces of its own.
function(kp_suite_program out filter)
  string(REGEX MATCH "^[A-Za-z0-9_]+" suite "${filter}")
  get_property(programs GLOBAL PROPERTY KP_SUITE_PROGRAMS)
  foreach(t ${programs})
    get_target_property(srcs ${t} SOURCES)
    foreach(s ${srcs})
      if(s MATCHES "_test\\.cpp$")
        file(STRINGS ${s} hit REGEX "TEST(_F|_P)?\\(${suite},")
        if(hit)
          set(${out} ${t} PARENT_SCOPE)
          return()
        endif()
      endif()
    endforeach()
  endforeach()
  message(FATAL_ERROR "kp_suite_program: no test program holds the suite ${suite}")
endfunction()
