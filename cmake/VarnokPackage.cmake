# What `cmake --install` puts beside the libraries for their users: the version header, the CMake package
# (Varnok::Client, Varnok::Control, Varnok::Host) and the pkg-config files. All of it follows the prefix given
# at install time: the CMake files find the prefix from their own place, and the .pc files are written
# during the install with the prefix it installs to.
include(CMakePackageConfigHelpers)

install(FILES ${CMAKE_BINARY_DIR}/include/varnok/version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnok COMPONENT dev)

set(VARNOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Varnok)
install(EXPORT VarnokTargets NAMESPACE Varnok:: DESTINATION ${VARNOK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VarnokConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/VarnokConfig.cmake
    INSTALL_DESTINATION ${VARNOK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/VarnokConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/VarnokConfig.cmake ${CMAKE_BINARY_DIR}/package/VarnokConfigVersion.cmake
    DESTINATION ${VARNOK_CMAKE_DIR} COMPONENT dev)

# varnok_pkg_config(NAME): NAME.pc from cmake/NAME.pc.in, its prefix the one being installed to.
function(varnok_pkg_config name)
    set(in ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in)
    set(out ${CMAKE_BINARY_DIR}/package/${name}.pc)
    install(CODE "
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        set(VARNOK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(VARNOK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
        configure_file(\"${in}\" \"${out}\" @ONLY)
        " COMPONENT dev)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
varnok_pkg_config(varnok)
varnok_pkg_config(varnok-control)
