# Run by CPack after it made the package (CPACK_POST_BUILD_SCRIPTS): the base
# system's folders (CPACK_KP_BASE_FOLDERS) out of its data archive.
foreach(deb ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND ${CPACK_KP_TRIM} ${deb} ${CPACK_KP_BASE_FOLDERS} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
