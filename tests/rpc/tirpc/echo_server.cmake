# The libtirpc echo server of the transport tests and benchmarks, made with
# rpcgen from kpecho.x; it links libtirpc only. Other sources may be added to
# the echo_server target (an extra init function registers more services).
# kpecho_tirpc holds libtirpc's client stubs and XDR routines of the program.
if(NOT TARGET echo_server)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::TIRPC)
    pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)
  endif()
  set(KPECHO_X ${PROJECT_SOURCE_DIR}/tests/rpc/tirpc/kpecho.x)
  set(KPECHO_GEN ${PROJECT_BINARY_DIR}/kpecho)
  file(MAKE_DIRECTORY ${KPECHO_GEN})
  add_custom_command(
    OUTPUT ${KPECHO_GEN}/kpecho.h ${KPECHO_GEN}/kpecho_xdr.c ${KPECHO_GEN}/kpecho_svc.c ${KPECHO_GEN}/kpecho_clnt.c
    COMMAND ${CMAKE_COMMAND} -E copy ${KPECHO_X} ${KPECHO_GEN}/kpecho.x
    COMMAND rpcgen -h -o kpecho.h kpecho.x
    COMMAND rpcgen -c -o kpecho_xdr.c kpecho.x
    COMMAND rpcgen -m -o kpecho_svc.c kpecho.x
    COMMAND rpcgen -l -o kpecho_clnt.c kpecho.x
    WORKING_DIRECTORY ${KPECHO_GEN}
    DEPENDS ${KPECHO_X}
    COMMENT "rpcgen kpecho.x")
  add_library(kpecho_tirpc STATIC ${KPECHO_GEN}/kpecho_xdr.c ${KPECHO_GEN}/kpecho_clnt.c)
  target_include_directories(kpecho_tirpc PUBLIC ${KPECHO_GEN})
  target_compile_options(kpecho_tirpc PRIVATE -w)
  target_link_libraries(kpecho_tirpc PUBLIC PkgConfig::TIRPC)
  add_executable(echo_server ${PROJECT_SOURCE_DIR}/tests/rpc/tirpc/echo_server.cpp ${KPECHO_GEN}/kpecho_svc.c)
  set_source_files_properties(${KPECHO_GEN}/kpecho_svc.c PROPERTIES COMPILE_OPTIONS -w)
  target_link_libraries(echo_server PRIVATE kpecho_tirpc)
endif()
