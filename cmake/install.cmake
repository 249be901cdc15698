# What `cmake --install` puts where, and the Debian packages cpack makes of it.
#
#   component programs     vqterm, vqzs, vqzr, their manual pages, the README, -> package vqcomm
#                          vqtrace (the line trace annotator)
#   component development  the library: headers, static libraries in both       -> vqcomm-dev
#                          driver configurations, CMake package config
#
# A program that embeds the library (it runs on the same emulated PC as the toolkit's own):
#   find_package(vqcomm REQUIRED)
#   target_link_libraries(myprog PRIVATE vqcomm::vqlib_flow)   # or vqcomm::vqlib_plain
include(CMakePackageConfigHelpers)

install(TARGETS vqterm vqzs vqzr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(PROGRAMS scripts/vqtrace DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES README.md docs/LINES.md docs/TRACE.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT programs)

set(VQ_LIBRARY_TARGETS vqplatform vqdrv_flow vqdrv_plain vqprotocols vqzmodem vqlib_flow
                       vqlib_plain)
install(TARGETS ${VQ_LIBRARY_TARGETS} EXPORT vqcommTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/vqcomm COMPONENT development)
# The program-facing headers, and those a program's tests need to run it on the virtual clock
# against a test peer. The rest are internals of their library.
install(FILES lib/platform/pc.h lib/platform/dos.h lib/platform/console.h lib/platform/machine.h
              lib/platform/line.h lib/platform/uart.h lib/platform/serial_reg.h
              lib/platform/testpeer.h
              lib/driver/vqcomm.h lib/protocols/vqproto.h lib/protocols/vqflist.h
        DESTINATION ${VQ_INSTALL_INCLUDEDIR} COMPONENT development)
set(VQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vqcomm)
install(EXPORT vqcommTargets NAMESPACE vqcomm:: DESTINATION ${VQ_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(cmake/vqcommConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/vqcommConfig.cmake
                              INSTALL_DESTINATION ${VQ_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vqcommConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vqcommConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vqcommConfigVersion.cmake
        DESTINATION ${VQ_CMAKE_DIR} COMPONENT development)

# ---- Debian packages: cpack -G DEB (in the build directory) ----------------------------------
set(CPACK_PACKAGE_NAME vqcomm)
set(CPACK_PACKAGE_VENDOR "vqcomm")
set(CPACK_PACKAGE_CONTACT "vqcomm developers <vqcomm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serial terminal and XMODEM/YMODEM/ZMODEM transfer programs")
set(CPACK_PACKAGE_DESCRIPTION
    "vqterm is a full-screen serial terminal with XMODEM, 1K XMODEM, Windowed XMODEM, YMODEM \
and ZMODEM transfers; vqzs and vqzr send and receive ZMODEM batches from the command line. \
They run an interrupt-driven 8250/16550A UART driver on an emulated PC whose serial ports are \
wired to host serial devices, pseudo-terminals, sockets or other programs.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY vqcomm)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME vqcomm)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "python3") # for vqtrace
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vqcomm-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libncurses-dev")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The vqcomm serial library for programs that embed it: headers, static libraries of the \
port driver (with and without flow control), the XMODEM family, YMODEM and ZMODEM, and the \
emulated PC they run on, with a CMake package configuration (find_package(vqcomm)).")
include(CPack)
