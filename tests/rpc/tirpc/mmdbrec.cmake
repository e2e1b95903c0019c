# Media-database records against an rpcgen transcription on libtirpc: the test
# links libtirpc and the generated filters only; our filters run in a peer.
set(MMDBREC_GEN ${PROJECT_BINARY_DIR}/mmdbrec)
file(MAKE_DIRECTORY ${MMDBREC_GEN})
add_custom_command(
  OUTPUT ${MMDBREC_GEN}/mmdbrec.h ${MMDBREC_GEN}/mmdbrec_xdr.c
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tests/rpc/tirpc/mmdbrec.x ${MMDBREC_GEN}/mmdbrec.x
  COMMAND ${CMAKE_COMMAND} -E rm -f mmdbrec.h mmdbrec_xdr.c
  COMMAND rpcgen -h -o mmdbrec.h mmdbrec.x
  COMMAND rpcgen -c -o mmdbrec_xdr.c mmdbrec.x
  WORKING_DIRECTORY ${MMDBREC_GEN}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/rpc/tirpc/mmdbrec.x
  COMMENT "rpcgen mmdbrec.x")
add_executable(mmdbrec_peer ${PROJECT_SOURCE_DIR}/tests/rpc/tirpc/mmdbrec_peer.cpp)
target_link_libraries(mmdbrec_peer PRIVATE bxr_lib)
add_executable(mmdbrec_tirpc_tests ${PROJECT_SOURCE_DIR}/tests/rpc/tirpc/mmdbrec_tirpc_test.cpp ${MMDBREC_GEN}/mmdbrec_xdr.c)
set_source_files_properties(${MMDBREC_GEN}/mmdbrec_xdr.c PROPERTIES COMPILE_OPTIONS -w)
target_include_directories(mmdbrec_tirpc_tests PRIVATE ${MMDBREC_GEN} ${PROJECT_SOURCE_DIR})
target_link_libraries(mmdbrec_tirpc_tests PRIVATE PkgConfig::TIRPC GTest::gtest_main)
add_dependencies(mmdbrec_tirpc_tests mmdbrec_peer)
target_compile_definitions(mmdbrec_tirpc_tests PRIVATE KP_MMDBREC_PEER="$<TARGET_FILE:mmdbrec_peer>")
kp_discover_tests(mmdbrec_tirpc_tests TIMEOUT 120)
