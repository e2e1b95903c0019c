# kp_rpcgen(<target> <file.x>... [CLIENT <file.x>...] [CLIENT_BY_VALUE <file.x>...]
#           [CLIENT_BY_FIELDS <file.x>...])
# Generates, at build time, the header and the XDR routines (xdr_<type>) of
# the records in each .x (a path from the current source folder or absolute)
# with rpcgen -h and rpcgen -c, into ${PROJECT_BINARY_DIR}/rpcgen/ under the
# .x's folder from the repository root, and adds the routines to <target>.
# bxr/lib/dispatcher/disp_records.x gives "bxr/lib/dispatcher/disp_records.h"
# (to include by that path; so no hand-written header may share its name) and
# disp_records_xdr.cpp. The code is compiled as C++ against rpc/lib's runtime,
# not libtirpc: its #include <rpc/rpc.h> becomes rpc/lib/xdr_rpcgen.h (a
# folder holding an rpc/rpc.h on the include path would also catch the tests
# that include libtirpc's), and every (xdrproc_t) cast of a routine becomes
# xdr_rpcgen_proc<routine>, so each is called through its own type.
# -i 0: no inline word access, every field goes through its routine.
# A CLIENT .x holds a program: rpcgen -M -h and -M -l write its procedure
# numbers and the stubs' prototypes (<stem>.h, rpcgen_clnt_h.sed) and a client
# stub a procedure (<stem>_clnt.cpp), turned by rpcgen_clnt.sed into the form RES *name(ARG *argp, CLIENT *, RES *res)
# (bool_t name(ARG *argp, CLIENT *) for a void result, no argp for a void
# argument) over xdr_rpcgen_call (rpc/lib/clnt_rpcgen.h). CLIENT_BY_VALUE: the
# same, the argument record taken by value (name(ARG arg, ...)). CLIENT_BY_FIELDS:
# rpcgen -N, a procedure declared with its fields, the stub taking them one by
# one and filling the procedure's argument record (rpcgen_clnt_fields.sed).
# Every library waits for kp_rpcgen_headers (kp_library), so that no code that
# includes a generated header compiles before rpcgen has written it.
find_program(KP_RPCGEN rpcgen REQUIRED)
set(KP_RPCGEN_ROOT ${PROJECT_BINARY_DIR}/rpcgen)
add_custom_target(kp_rpcgen_headers)

function(kp_rpcgen target)
  cmake_parse_arguments(PARSE_ARGV 1 kp "" "" "CLIENT;CLIENT_BY_VALUE;CLIENT_BY_FIELDS")
  set(kinds)
  foreach(x ${kp_UNPARSED_ARGUMENTS})
    list(APPEND kinds "records|${x}")
  endforeach()
  foreach(x ${kp_CLIENT})
    list(APPEND kinds "client|${x}")
  endforeach()
  foreach(x ${kp_CLIENT_BY_VALUE})
    list(APPEND kinds "value|${x}")
  endforeach()
  foreach(x ${kp_CLIENT_BY_FIELDS})
    list(APPEND kinds "fields|${x}")
  endforeach()
  foreach(kx ${kinds})
    string(REPLACE "|" ";" kx "${kx}")
    list(GET kx 0 kind)
    list(GET kx 1 x)
    get_filename_component(xpath "${x}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${xpath}")
    get_filename_component(reldir "${rel}" DIRECTORY)
    get_filename_component(stem "${xpath}" NAME_WE)
    set(gen ${KP_RPCGEN_ROOT}/${reldir})
    set(hdr ${gen}/${stem}.h)
    if(kind STREQUAL "records")
      set(src ${gen}/${stem}_xdr.cpp)
      set(make
        COMMAND ${KP_RPCGEN} -h -o ${stem}.h ${stem}.x
        COMMAND ${KP_RPCGEN} -c -i 0 -o ${stem}_xdr.cpp ${stem}.x)
    elseif(kind STREQUAL "fields")
      set(src ${gen}/${stem}_clnt.cpp)
      set(make
        COMMAND ${KP_RPCGEN} -N -M -h -o ${stem}.h ${stem}.x
        COMMAND ${KP_RPCGEN} -N -M -l -o ${stem}_clnt.cpp ${stem}.x
        COMMAND sed -i -E -f ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_fields_h.sed -f ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_h.sed ${stem}.h
        COMMAND sed -i -E -f ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_fields.sed ${stem}_clnt.cpp
        COMMAND sed -i -E -f ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt.sed ${stem}_clnt.cpp)
    else()
      set(src ${gen}/${stem}_clnt.cpp)
      set(make
        COMMAND ${KP_RPCGEN} -M -h -o ${stem}.h ${stem}.x
        COMMAND ${KP_RPCGEN} -M -l -o ${stem}_clnt.cpp ${stem}.x
        COMMAND sed -i -E -f ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_h.sed ${stem}.h
        COMMAND sed -i -E -f ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt.sed ${stem}_clnt.cpp)
      if(kind STREQUAL "value")
        list(APPEND make COMMAND sed -i -E -e "s/^(clnt[a-z0-9_]+)\\(([A-Za-z0-9_]+) \\*argp, CLIENT/\\1(\\2 argp, CLIENT/"
                                   -e "s/^(\t\t[^,]*), argp,$/\\1, \\&argp,/" ${stem}_clnt.cpp
                         COMMAND sed -i -E -e "s/^(extern [^(]*\\([A-Za-z0-9_]+) \\*, CLIENT/\\1, CLIENT/" ${stem}.h)
      endif()
    endif()
    add_custom_command(OUTPUT ${hdr} ${src}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${CMAKE_COMMAND} -E copy ${xpath} ${gen}/${stem}.x
      COMMAND ${CMAKE_COMMAND} -E rm -f ${stem}.h ${src}
      ${make}
      COMMAND sed -i -e "s|^#include <rpc/rpc.h>|#include \"rpc/lib/xdr_rpcgen.h\"|" ${stem}.h
      COMMAND sed -i -E -e "s/\\(xdrproc_t\\) *([A-Za-z_][A-Za-z0-9_]*)/xdr_rpcgen_proc<\\1>/g" ${src}
      WORKING_DIRECTORY ${gen}
      DEPENDS ${xpath} ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt.sed ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_h.sed
              ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_fields.sed ${PROJECT_SOURCE_DIR}/cmake/rpcgen_clnt_fields_h.sed
      COMMENT "rpcgen ${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${src} ${hdr})
    string(MAKE_C_IDENTIFIER "rpcgen_${rel}" step)
    add_custom_target(${step} DEPENDS ${hdr} ${src})
    add_dependencies(kp_rpcgen_headers ${step})
  endforeach()
  target_include_directories(${target} PUBLIC ${KP_RPCGEN_ROOT})
endfunction()
