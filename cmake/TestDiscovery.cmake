# The GoogleTest cases of a test program, found at ctest time (the program is
# listed again whenever it is newer than its list) and named as
# gtest_discover_tests names them. Each case is labelled with the file that
# defines it, its path under tests/ without ".cpp" (agent/catalog/FwdbCatalog_test),
# so that `ctest -L FwdbCatalog_test` runs one file's cases whatever their suites.
#
#   kp_discover_tests(<target> [TIMEOUT <seconds>] [PROPERTIES <name> <value>...])

# At ctest time no project has set the policies: the functions keep these.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
set(_KP_TEST_DISCOVERY_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(kp_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases")
  set(exe "$<TARGET_FILE:${target}>")
  set(script "${_KP_TEST_DISCOVERY_SCRIPT}")
  string(CONCAT content
    "if(EXISTS [==[${exe}]==])\n"
    "  if(NOT EXISTS [==[${base}.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${exe}]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${script}]==])\n"
    "    include([==[${script}]==])\n"
    "    _kp_write_test_cases(\n"
    "      EXECUTABLE [==[${exe}]==]\n"
    "      EMULATOR [==[${emulator}]==]\n"
    "      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==]\n"
    "      BUILD_DIR [==[${PROJECT_BINARY_DIR}]==]\n"
    "      OUTPUT [==[${base}.cmake]==]\n"
    "      PROPERTIES [==[TIMEOUT;${ARG_TIMEOUT};${ARG_PROPERTIES}]==])\n"
    "  endif()\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# The rest runs at ctest time, from the include file above.

# <out>: <value> as a bracket argument whose brackets it does not contain.
function(_kp_bracket out value)
  set(eq "=")
  while(value MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${value}]${eq}]" PARENT_SCOPE)
endfunction()

# Each case's file from the JSON list the program writes beside its text
# list: a "name" line followed by a "file" line is a case, the "name" line
# before a case's without one its suite's.
function(_kp_case_files json source_dir build_dir)
  file(STRINGS "${json}" lines REGEX "^ *\"(name|file)\": \"")
  set(suite "")
  set(pending "")
  set(pending_set FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^ *\"(name|file)\": \"(.*)\",?$" "\\2" value "${line}")
    string(REPLACE "\\/" "/" value "${value}")
    string(REPLACE "\\\"" "\"" value "${value}")
    string(REPLACE "\\\\" "\\" value "${value}")
    if(line MATCHES "^ *\"name\"")
      if(pending_set)
        set(suite "${pending}")
      endif()
      set(pending "${value}")
      set(pending_set TRUE)
    elseif(pending_set)
      if(NOT IS_ABSOLUTE "${value}")
        # Compiled through ccache, the names are relative to the build tree.
        set(value "${build_dir}/${value}")
      endif()
      get_filename_component(value "${value}" ABSOLUTE)
      file(RELATIVE_PATH label "${source_dir}/tests" "${value}")
      if(label MATCHES "^\\.\\./")
        file(RELATIVE_PATH label "${source_dir}" "${value}")
      endif()
      string(REGEX REPLACE "\\.(cpp|cc|h|hpp)$" "" label "${label}")
      set("_kp_file:${suite}.${pending}" "${label}" PARENT_SCOPE)
      set(pending_set FALSE)
    endif()
  endforeach()
endfunction()

function(_kp_write_test_cases)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIRECTORY;SOURCE_DIR;BUILD_DIR;OUTPUT"
                        "EMULATOR;PROPERTIES" ${ARGN})
  set(json "${ARG_OUTPUT}.json")
  file(REMOVE "${json}")
  execute_process(
    COMMAND ${ARG_EMULATOR} "${ARG_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${json}"
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${json}")
    string(REPLACE "\n" "\n    " output "${output}")
    message(FATAL_ERROR "Error running test executable.\n  Path: '${ARG_EXECUTABLE}'\n"
                        "  Result: ${result}\n  Output:\n    ${output}\n")
  endif()
  _kp_case_files("${json}" "${ARG_SOURCE_DIR}" "${ARG_BUILD_DIR}")

  set(properties "")
  foreach(p IN LISTS ARG_PROPERTIES)
    _kp_bracket(q "${p}")
    string(APPEND properties " ${q}")
  endforeach()
  _kp_bracket(command "${ARG_EXECUTABLE}")
  foreach(e IN LISTS ARG_EMULATOR)
    _kp_bracket(q "${e}")
    set(command "${q} ${command}")
  endforeach()
  _kp_bracket(workdir "${ARG_WORKING_DIRECTORY}")

  # The names as gtest_discover_tests gives them: "Suite.Case", a typed
  # suite's "Suite.Case<Type>", a value-parameterised case with the value in
  # place of its index (a case its generator names keeps that name alone, a
  # value shown only as its bytes keeps the index),
  # DISABLED_ dropped (such a case is disabled).
  string(REPLACE "[" "__kp_osb" output "${output}")
  string(REPLACE "]" "__kp_csb" output "${output}")
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" output "${output}")
  set(script "")
  file(WRITE "${ARG_OUTPUT}" "")
  foreach(line ${output})
    if(line MATCHES "gtest_main\\.cc")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      if(line MATCHES "#")
        string(REGEX REPLACE "/.*" "" pretty_suite "${line}")
        string(REGEX REPLACE ".*/[0-9]+[ .#]+TypeParam = (.*)" "\\1" type_param "${line}")
        set(template "@pretty_suite@.@pretty_test@<@type_param@>")
      else()
        set(pretty_suite "${suite}")
        set(template "@pretty_suite@.@pretty_test@")
      endif()
      string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${pretty_suite}")
      continue()
    endif()
    string(STRIP "${line}" test)
    if(test MATCHES "/[0-9]+[ #]+GetParam\\(\\) = " AND NOT test MATCHES "GetParam\\(\\) = [0-9]+-byte object <")
      string(REGEX REPLACE "/[0-9]+[ #]+GetParam\\(\\) = " "/" pretty_test "${test}")
    else()
      # A case named by its own generator keeps that name, and a value gtest can only show as its
      # bytes keeps its index: those bytes would only widen every line ctest prints.
      string(REGEX REPLACE " +#.*" "" pretty_test "${test}")
    endif()
    string(REGEX REPLACE "^DISABLED_" "" pretty_test "${pretty_test}")
    string(REGEX REPLACE " +#.*" "" test "${test}")
    string(CONFIGURE "${template}" name @ONLY)
    foreach(v name suite test)
      string(REPLACE "__kp_osb" "[" ${v} "${${v}}")
      string(REPLACE "__kp_csb" "]" ${v} "${${v}}")
    endforeach()
    set(key "_kp_file:${suite}.${test}")
    set(label "${${key}}")
    if(label STREQUAL "")
      message(FATAL_ERROR "${ARG_EXECUTABLE}: no file listed for ${suite}.${test}")
    endif()
    _kp_bracket(qname "${name}")
    _kp_bracket(filter "--gtest_filter=${suite}.${test}")
    _kp_bracket(qlabel "${label}")
    string(APPEND script "add_test(${qname} ${command} ${filter} --gtest_also_run_disabled_tests)\n")
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
      string(APPEND script "set_tests_properties(${qname} PROPERTIES DISABLED TRUE)\n")
    endif()
    string(APPEND script "set_tests_properties(${qname} PROPERTIES WORKING_DIRECTORY ${workdir}"
                         " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${properties}"
                         " LABELS ${qlabel})\n")
    string(LENGTH "${script}" length)
    if(length GREATER 50000)
      file(APPEND "${ARG_OUTPUT}" "${script}")
      set(script "")
    endif()
  endforeach()
  file(APPEND "${ARG_OUTPUT}" "${script}")
endfunction()

cmake_policy(POP)
