# kp_rpcgen(<target> <file.x>...)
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
# Every library waits for kp_rpcgen_headers (kp_library), so that no code that
# includes a generated header compiles before rpcgen has written it.
find_program(KP_RPCGEN rpcgen REQUIRED)
set(KP_RPCGEN_ROOT ${PROJECT_BINARY_DIR}/rpcgen)
add_custom_target(kp_rpcgen_headers)

function(kp_rpcgen target)
  foreach(x ${ARGN})
    get_filename_component(xpath "${x}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${xpath}")
    get_filename_component(reldir "${rel}" DIRECTORY)
    get_filename_component(stem "${xpath}" NAME_WE)
    set(gen ${KP_RPCGEN_ROOT}/${reldir})
    set(hdr ${gen}/${stem}.h)
    set(src ${gen}/${stem}_xdr.cpp)
    add_custom_command(OUTPUT ${hdr} ${src}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${CMAKE_COMMAND} -E copy ${xpath} ${gen}/${stem}.x
      COMMAND ${CMAKE_COMMAND} -E rm -f ${stem}.h ${stem}_xdr.cpp
      COMMAND ${KP_RPCGEN} -h -o ${stem}.h ${stem}.x
      COMMAND ${KP_RPCGEN} -c -i 0 -o ${stem}_xdr.cpp ${stem}.x
      COMMAND sed -i -e "s|^#include <rpc/rpc.h>|#include \"rpc/lib/xdr_rpcgen.h\"|" ${stem}.h
      COMMAND sed -i -E -e "s/\\(xdrproc_t\\) *([A-Za-z_][A-Za-z0-9_]*)/xdr_rpcgen_proc<\\1>/g" ${stem}_xdr.cpp
      WORKING_DIRECTORY ${gen}
      DEPENDS ${xpath}
      COMMENT "rpcgen ${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${src} ${hdr})
    string(MAKE_C_IDENTIFIER "rpcgen_${rel}" step)
    add_custom_target(${step} DEPENDS ${hdr} ${src})
    add_dependencies(kp_rpcgen_headers ${step})
  endforeach()
  target_include_directories(${target} PUBLIC ${KP_RPCGEN_ROOT})
endfunction()
