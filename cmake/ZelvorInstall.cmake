# Where "cmake --install" and "cpack -G DEB" put the deliverables, under the install prefix:
#
#   lib/zelvor/                 the programs and their private libraries, side by side:
#     ZVVNM, libZVoEthAPI.so, libZVVMidi.so  (ZVVNM finds both libraries in its own folder)
#     ZRP/ZRoNet.zrp, ZRP/ZRoUSB.zrp         (ZVVNM loads every plug-in of "ZRP" beside itself)
#     zvvmidid, DriverSetupHelper            (the installer starts the driver found beside it)
#     zelvor-settings
#   bin/                        a relative link to each program a user runs by name
#   share/zelvor/driver-package the driver package DriverSetupHelper installs
#   share/doc/zelvor            README.md
#
# Programs are installed by zelvor_install_program(<target>) from here; the GUI manager
# (ZelvorManager) joins the same way once it is built:
#   if(TARGET ZelvorManager)  zelvor_install_program(ZelvorManager)  endif()
# No systemd unit is installed: "ZVVNM -i" and "DriverSetupHelper install" write and enable them
# when the user asks; the Debian package's only maintainer scripts are the ldconfig calls CPack
# adds for libraries under /usr/lib.
include(GNUInstallDirs)

set(ZELVOR_INSTALL_PLUGIN_DIR "${ZELVOR_INSTALL_DIR}/ZRP")
set(ZELVOR_INSTALL_PACKAGE_DIR "${CMAKE_INSTALL_DATADIR}/zelvor/driver-package")

# The folder's absolute path is searched after $ORIGIN: a program given a file capability (setcap)
# runs in secure mode, where the loader ignores $ORIGIN.
set(ZELVOR_PACKAGE_PREFIX "/usr")
set(ZELVOR_INSTALL_RPATH "$ORIGIN;${CMAKE_INSTALL_PREFIX}/${ZELVOR_INSTALL_DIR}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL ZELVOR_PACKAGE_PREFIX)
  list(APPEND ZELVOR_INSTALL_RPATH "${ZELVOR_PACKAGE_PREFIX}/${ZELVOR_INSTALL_DIR}")
endif()

# zelvor_install_program(<target>): the program into lib/zelvor and a link to it in bin.
function(zelvor_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${ZELVOR_INSTALL_DIR})
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_link ${CMAKE_BINARY_DIR}/install-links/${_name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
  file(RELATIVE_PATH _target "/${CMAKE_INSTALL_BINDIR}" "/${ZELVOR_INSTALL_DIR}/${_name}")
  file(CREATE_LINK ${_target} ${_link} SYMBOLIC)
  install(FILES ${_link} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

foreach(_program ZVVNM zvvmidid DriverSetupHelper zelvor-settings)
  zelvor_install_program(${_program})
endforeach()
if(TARGET ZelvorManager)
  zelvor_install_program(ZelvorManager)
endif()
set_target_properties(ZVVNM PROPERTIES INSTALL_RPATH "${ZELVOR_INSTALL_RPATH}")

install(TARGETS ZVoEthAPI ZVVMidi LIBRARY DESTINATION ${ZELVOR_INSTALL_DIR})
install(TARGETS ZRoNet ZRoUSB LIBRARY DESTINATION ${ZELVOR_INSTALL_PLUGIN_DIR})
install(DIRECTORY ${ZELVOR_DRIVER_PACKAGE_DIR}/ DESTINATION ${ZELVOR_INSTALL_PACKAGE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvor)

# cpack -G DEB: the same files under /usr. Installing the package starts, enables and registers
# nothing.
set(CPACK_PACKAGE_NAME "zelvor")
set(CPACK_PACKAGE_VENDOR "Zelvor")
set(CPACK_PACKAGE_VERSION "${ZELVOR_DRIVER_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelvor network: music equipment over a computer network")
set(CPACK_PACKAGE_CONTACT "Zelvor developers <zelvor@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${ZELVOR_PACKAGE_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries live beside the programs, not where dpkg-shlibdeps looks.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/service")
set(CPACK_GENERATOR "DEB")
include(CPack)
