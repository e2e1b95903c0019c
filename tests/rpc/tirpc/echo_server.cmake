# The libtirpc echo server of the transport tests, made with rpcgen from
# kpecho.x; it links libtirpc only. Other sources may be added to the
# echo_server target (an extra init function registers more services).
set(KPECHO_X ${CMAKE_CURRENT_SOURCE_DIR}/rpc/tirpc/kpecho.x)
set(KPECHO_GEN ${CMAKE_CURRENT_BINARY_DIR}/kpecho)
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
add_executable(echo_server rpc/tirpc/echo_server.cpp ${KPECHO_GEN}/kpecho_svc.c)
set_source_files_properties(${KPECHO_GEN}/kpecho_svc.c PROPERTIES COMPILE_OPTIONS -w)
target_link_libraries(echo_server PRIVATE kpecho_tirpc)
# The transport tests of our runtime start it as their peer.
add_dependencies(rpc_lib_tests echo_server)
target_compile_definitions(rpc_lib_tests PRIVATE KP_ECHO_SERVER="$<TARGET_FILE:echo_server>")
