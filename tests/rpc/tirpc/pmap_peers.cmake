# The peers of the port mapper and AUTH_KRZM tests, linked with libtirpc
# only: the test port mapper made with rpcgen from tpm.x, and the flavour
# 30013 handler that the echo server registers.
set(TPM_X ${CMAKE_CURRENT_SOURCE_DIR}/rpc/tirpc/tpm.x)
set(TPM_GEN ${CMAKE_CURRENT_BINARY_DIR}/tpm)
file(MAKE_DIRECTORY ${TPM_GEN})
add_custom_command(
  OUTPUT ${TPM_GEN}/tpm.h ${TPM_GEN}/tpm_xdr.c ${TPM_GEN}/tpm_svc.c
  COMMAND ${CMAKE_COMMAND} -E copy ${TPM_X} ${TPM_GEN}/tpm.x
  COMMAND rpcgen -h -o tpm.h tpm.x
  COMMAND rpcgen -c -o tpm_xdr.c tpm.x
  COMMAND rpcgen -m -o tpm_svc.c tpm.x
  WORKING_DIRECTORY ${TPM_GEN}
  DEPENDS ${TPM_X}
  COMMENT "rpcgen tpm.x")
add_executable(test_pmapper rpc/tirpc/test_pmapper.cpp ${TPM_GEN}/tpm_xdr.c ${TPM_GEN}/tpm_svc.c)
set_source_files_properties(${TPM_GEN}/tpm_xdr.c ${TPM_GEN}/tpm_svc.c PROPERTIES COMPILE_OPTIONS -w)
target_include_directories(test_pmapper PRIVATE ${TPM_GEN})
target_link_libraries(test_pmapper PRIVATE PkgConfig::TIRPC)
target_sources(echo_server PRIVATE rpc/tirpc/krzm_svcauth.cpp)

# A child that inherits the port-mapper cache (links our runtime).
add_executable(pmap_child rpc/lib/program/pmap_child.cpp)
target_link_libraries(pmap_child PRIVATE rpc_lib)
add_dependencies(rpc_lib_tests pmap_child echo_server)
target_compile_definitions(rpc_lib_tests PRIVATE KP_PMAP_CHILD="$<TARGET_FILE:pmap_child>"
  KP_KRZM_ECHO_SERVER="$<TARGET_FILE:echo_server>")

# Tests that need the well-known ports (rpcbind on 111, the product's port
# mapper on 7938): every case runs in a network namespace of its own.
file(GLOB RPC_NETNS_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/rpc/netns/*_test.cpp)
add_executable(rpc_netns_tests ${RPC_NETNS_SRCS})
target_link_libraries(rpc_netns_tests PRIVATE rpc_lib kp_test_support GTest::gtest_main)
add_dependencies(rpc_netns_tests echo_server test_pmapper)
target_compile_definitions(rpc_netns_tests PRIVATE KP_KRZM_ECHO_SERVER="$<TARGET_FILE:echo_server>"
  KP_TEST_PMAPPER="$<TARGET_FILE:test_pmapper>")
set_target_properties(rpc_netns_tests PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
# The emulator lists the names where it is and ends a case with 77 where it cannot make its namespaces.
kp_discover_tests(rpc_netns_tests TIMEOUT 120 PROPERTIES SKIP_RETURN_CODE 77)
