# Install rules and the Debian package: the agent's folder as the programs
# expect it, fixed at /opt/quenapps/fileward, with every program of bin/ on PATH
# and a manual page of each program.
#
#   cmake --install <build>                 lays it out below / (as root)
#   cmake --install <build> --prefix <dir>  below <dir>, for a look
#   scripts/package                         the .deb (CPack, DEB generator)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root the agent's folders are laid out below" FORCE)
endif()

set(KP_AGENT_DIR opt/quenapps/fileward)
set(KP_AGENT_ABS /${KP_AGENT_DIR})

# Installed files find the agent's lib folder relative to themselves, and
# nothing of the build folder. CMake's own rewrite of a run path at install
# pads the build one with an empty entry, which the loader reads as the
# current folder: these files are installed as they are built and given their
# installed run path then, in the room their build run path leaves (each
# build run path is at least as long as the installed one).
# kp_install_runpath(<destination> <run path> <targets...>)
function(kp_install_runpath destination runpath)
  foreach(target ${ARGN})
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination})
    install(CODE "
      set(f \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${f}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()
      file(RPATH_SET FILE \"\${f}\" NEW_RPATH \"${runpath}\")")
  endforeach()
endfunction()
set(kp_installed_programs kelsave kelrecover kelcon keladmin bxriscsi bxrsave)
# The installed entry leads each program's build run path (no such folder in a build).
set_target_properties(${kp_installed_programs} PROPERTIES BUILD_RPATH "$ORIGIN/../lib")
kp_install_runpath(${KP_AGENT_DIR}/bin "$ORIGIN/../lib" ${kp_installed_programs})
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/keltool DESTINATION ${KP_AGENT_DIR}/bin)

# The libraries the programs link (libzqvdisk) or open by name from the
# agent's lib folder: the credential store, its crypto modules, and the
# appliance client library, here the embedded stand-in that keeps the
# appliance in a local folder.
set_target_properties(zqvdisk keycoffer obscurel corvcrypt quoralink PROPERTIES INSTALL_RPATH "")
# The object variant finds the core beside itself in the build and installed alike.
set_target_properties(quoralinkobj PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS zqvdisk keycoffer obscurel corvcrypt quoralink quoralinkobj
        LIBRARY DESTINATION ${KP_AGENT_DIR}/lib)
# The NFS version 4 backend opens the agent folder's lib/libnfs.so: the adapter,
# which finds Debian's libnfs (libnfs13) in the system's folders.
set_target_properties(nfsadapter PROPERTIES INSTALL_RPATH "")
install(TARGETS nfsadapter LIBRARY DESTINATION ${KP_AGENT_DIR}/lib)

# The stand-ins' own tools and the write-tracking driver's stand-in, apart
# from the agent's programs.
kp_install_runpath(${KP_AGENT_DIR}/platform "$ORIGIN/../lib" zqpstub)
install(TARGETS wtdriverctl RUNTIME DESTINATION ${KP_AGENT_DIR}/platform)
install(TARGETS wtdriverso LIBRARY DESTINATION ${KP_AGENT_DIR}/platform)

# The folders the programs write in; those that hold credentials, backups'
# metadata or hand-over files are the owner's alone.
foreach(dir tmp logs settings config keycoffer validation)
  install(DIRECTORY DESTINATION ${KP_AGENT_DIR}/${dir}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

# The programs a person runs by hand on PATH, as links into the agent's bin
# folder (the managing service keeps starting them there): keladmin and
# keltool in /usr/bin, the programs only root runs (kelsave, kelrecover, kelcon,
# bxrsave and bxriscsi) in /usr/sbin.
set(kp_links ${CMAKE_BINARY_DIR}/install-links)
foreach(name keladmin keltool kelsave kelrecover kelcon bxrsave bxriscsi)
  if(NOT name MATCHES "^(keladmin|keltool)$")
    set(folder usr/sbin)
  else()
    set(folder usr/bin)
  endif()
  file(MAKE_DIRECTORY ${kp_links}/${folder})
  file(CREATE_LINK ${KP_AGENT_ABS}/bin/${name} ${kp_links}/${folder}/${name} SYMBOLIC)
  install(FILES ${kp_links}/${folder}/${name} DESTINATION ${folder})
endforeach()

# A manual page for each program of bin/, written in docs/man/ and installed
# where man finds it (section 8: the programs are run as root), with the
# version filled in. Instrumented builds are never packaged and make none.
if(NOT (KP_SANITIZE OR KP_TSAN OR KP_FUZZ))
  set(kp_man ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${kp_man})
  set(kp_page_files "")
  foreach(name kelsave kelrecover kelcon keladmin bxriscsi bxrsave keltool)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${name}.8 ${kp_man}/${name}.8 @ONLY)
    add_custom_command(OUTPUT ${kp_man}/${name}.8.gz
      COMMAND gzip -9nkf ${kp_man}/${name}.8
      DEPENDS ${kp_man}/${name}.8
      COMMENT "Compressing the manual page of ${name}"
      VERBATIM)
    list(APPEND kp_page_files ${kp_man}/${name}.8.gz)
  endforeach()
  add_custom_target(kp_manpages ALL DEPENDS ${kp_page_files})
  install(FILES ${kp_page_files} DESTINATION usr/share/man/man8
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# What Debian asks of every package: copyright, changelog, and the overrides
# of the lintian tags the fixed folder draws, each with its reason.
set(kp_doc usr/share/doc/garrison)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/packaging/changelog.Debian > ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_target(packaging_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${kp_doc} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The user's documents, laid out as in the source so that their links hold; the README is the
# package's own short page (the source's quick start needs a checkout).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md DESTINATION ${kp_doc}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/docs/INSTALLED.md ${PROJECT_SOURCE_DIR}/docs/NAS.md
              ${PROJECT_SOURCE_DIR}/docs/PROGRAMS.md ${PROJECT_SOURCE_DIR}/docs/ISCSI.md
              ${PROJECT_SOURCE_DIR}/docs/LAYOUT.md ${PROJECT_SOURCE_DIR}/docs/EXIT_CODES.md
              ${PROJECT_SOURCE_DIR}/docs/SETTINGS.md ${PROJECT_SOURCE_DIR}/docs/KELTOOL.md
              ${PROJECT_SOURCE_DIR}/docs/SPEED.md ${PROJECT_SOURCE_DIR}/docs/LIMITS.md
              ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
        DESTINATION ${kp_doc}/docs PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME garrison PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME garrison)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "garrison maintainers <maintainers@garrison-agent.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-system protection agent: backup and recovery of folders and volumes")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "garrison backs up the host's folders and volumes to a deduplicating storage
 appliance, keeps a catalogue of its backups and recovers files, folders and
 volumes from them. The package carries the backup program kelsave, the
 recover program kelrecover, the controller kelcon, the administration
 command keladmin, the iSCSI target bxriscsi, the checksum tool keltool and
 an embedded stand-in of the appliance that keeps its data in
 /var/opt/quenapps/zqpstub.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KP_AGENT_ABS}/lib)
# keltool is Python; the programs run mount, umount and the ACL tools of the base system.
# The SMB backend opens Samba's client libraries (4.17 only) by path, which shlibdeps cannot see;
# libnfs13, which the NFS version 4 adapter links, shlibdeps adds. The NFS clients find the port
# mapper's port by its service name, in /etc/services (netbase), which a minimal root lacks.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, netbase, libsmbclient (>= 2:4.17~), libsmbclient (<< 2:4.18~), samba-libs (>= 2:4.17~), samba-libs (<< 2:4.18~), libtalloc2, libtevent0")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg records every folder a package carries as that package's and removes it
# with the last package that lists it, once empty. base-files makes /opt and
# /var/opt on every Debian root but lists neither (/usr, /usr/bin and the rest
# it lists), so the package leaves these two out of its data archive: dpkg
# needs them to exist and never takes them away.
set(CPACK_KP_BASE_FOLDERS ./opt/ ./var/opt/)
find_program(KP_PYTHON3 python3 REQUIRED)
set(CPACK_KP_TRIM ${KP_PYTHON3} ${PROJECT_SOURCE_DIR}/packaging/trim_base_folders.py)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/trim_base_folders.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
include(CPack)
