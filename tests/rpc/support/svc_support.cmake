# The server side's test support: the TCP server transport (a library the
# later stand-ins of the daemons link), the server stand-in program, and the
# libtirpc clients of the test program made with rpcgen from svct.x.
add_library(kp_rpc_svc_tcp STATIC rpc/support/svc_tcp.cpp rpc/support/authd_standin.cpp)
target_include_directories(kp_rpc_svc_tcp PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kp_rpc_svc_tcp PUBLIC rpc_lib)
add_executable(svc_peer rpc/support/svc_peer.cpp)
target_link_libraries(svc_peer PRIVATE kp_rpc_svc_tcp)
target_link_libraries(rpc_lib_tests PRIVATE kp_rpc_svc_tcp)
add_dependencies(rpc_lib_tests svc_peer)
target_compile_definitions(rpc_lib_tests PRIVATE KP_SVC_PEER="$<TARGET_FILE:svc_peer>")

set(SVCT_X ${CMAKE_CURRENT_SOURCE_DIR}/rpc/tirpc/svct.x)
set(SVCT_GEN ${CMAKE_CURRENT_BINARY_DIR}/svct)
file(MAKE_DIRECTORY ${SVCT_GEN})
add_custom_command(
  OUTPUT ${SVCT_GEN}/svct.h ${SVCT_GEN}/svct_xdr.c ${SVCT_GEN}/svct_clnt.c
  COMMAND ${CMAKE_COMMAND} -E copy ${SVCT_X} ${SVCT_GEN}/svct.x
  COMMAND rpcgen -h -o svct.h svct.x
  COMMAND rpcgen -c -o svct_xdr.c svct.x
  COMMAND rpcgen -l -o svct_clnt.c svct.x
  WORKING_DIRECTORY ${SVCT_GEN}
  DEPENDS ${SVCT_X}
  COMMENT "rpcgen svct.x")
add_library(svct_tirpc STATIC ${SVCT_GEN}/svct_xdr.c ${SVCT_GEN}/svct_clnt.c)
target_include_directories(svct_tirpc PUBLIC ${SVCT_GEN})
target_compile_options(svct_tirpc PRIVATE -w)
target_link_libraries(svct_tirpc PUBLIC PkgConfig::TIRPC)
target_sources(rpc_tirpc_tests PRIVATE rpc/tirpc/tirpc_svc_test.cpp)
target_link_libraries(rpc_tirpc_tests PRIVATE svct_tirpc)
add_dependencies(rpc_tirpc_tests svc_peer)
target_compile_definitions(rpc_tirpc_tests PRIVATE KP_SVC_PEER="$<TARGET_FILE:svc_peer>")
target_link_libraries(rpc_netns_tests PRIVATE kp_rpc_svc_tcp)
add_dependencies(rpc_netns_tests svc_peer)
target_compile_definitions(rpc_netns_tests PRIVATE KP_SVC_PEER="$<TARGET_FILE:svc_peer>")
target_include_directories(rpc_tirpc_tests PRIVATE ${PROJECT_SOURCE_DIR})
