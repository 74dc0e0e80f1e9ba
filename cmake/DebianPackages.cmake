# Debian packages with CPack (scripts/package.sh builds them into dist/), one per group of install components:
#   libvarnok1     the shared libraries (component libs)
#   libvarnok-dev  headers, the static host library, the CMake package and the pkg-config files (component dev),
#                  and the Qt Designer plugin (component designer-plugin)
#   varnok-tools   the programs with their manual pages, varnok's bash completion, the gateway's systemd unit
#                  and example configuration (component tools)
# Their version is the project version; dpkg-shlibdeps finds what they need from the system.
set(VARNOK_MAINTAINER "Varnok team <support@varnok.example>")
set(VARNOK_PACKAGES libs:libvarnok1 dev:libvarnok-dev tools:varnok-tools)

# The copyright and changelog every package carries. Only a component install (as CPack does) puts them in
# place: a plain `cmake --install` leaves them out.
string(TIMESTAMP VARNOK_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
varnok_gzip(varnok_changelog ${CMAKE_BINARY_DIR}/package/changelog ${CMAKE_BINARY_DIR}/package/changelog.gz)
foreach(package IN LISTS VARNOK_PACKAGES)
    string(REPLACE ":" ";" package ${package})
    list(GET package 0 component)
    list(GET package 1 name)
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${name})
    set(CPACK_DEBIAN_${COMPONENT}_FILE_NAME DEB-DEFAULT)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VENDOR Varnok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VARNOK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL libs dev designer-plugin tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_LIBS_GROUP libs)
set(CPACK_COMPONENT_DEV_GROUP dev)
set(CPACK_COMPONENT_DESIGNER-PLUGIN_GROUP dev)
set(CPACK_COMPONENT_TOOLS_GROUP tools)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs need the client library of libvarnok1, which is found in the build and not on the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvarnok1 (= ${PROJECT_VERSION}), qt6-base-dev (>= ${VARNOK_QT_MINIMUM}), \
qt6-serialport-dev (>= ${VARNOK_QT_MINIMUM})")
# Dravik and the designer load the control library at run time, which dpkg-shlibdeps does not see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvarnok1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
# The library package updates the dynamic linker's cache through dpkg's trigger.
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)

# Each description: the summary line, then paragraphs (CPack indents them as the control file wants). The
# project-wide summary stays empty, or CPack would put it in front of each package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(about "Varnok talks to IDEC programmable controllers over a serial line with
IDEC's ASCII computer-link protocol: it reads and writes data registers,
timers, counters, links and bits.")
set(CPACK_DEBIAN_LIBS_DESCRIPTION "IDEC computer-link serial driver - libraries
${about}

This package holds the client library libVarnokClient, for Qt programs and
services without a window (QtCore and QtSerialPort only), and the control
library libVarnok with the embeddable control Idec_driver, its property pages
and its About box.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "IDEC computer-link serial driver - development files
${about}

This package holds the headers, the host library, the CMake package
(find_package(Varnok) with Varnok::Client, Varnok::Control and Varnok::Host),
the pkg-config files, and the plugin that puts the control in Qt Designer's
widget box.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "IDEC computer-link serial driver - programs
${about}

This package holds varnok, a command-line tool that reads, writes, polls and
scans controllers; varnok-gateway, which publishes controllers to an MQTT
broker; idec-sim, a simulated controller on a pseudo-terminal; Dravik, the
test window; and varnok-designer, a form designer for the control.")

include(CPack)
