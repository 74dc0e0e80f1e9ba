# The installed layout: bin/, lib/<multiarch>/ (or lib/), include/varnok/, share/. Programs find the libraries
# of their own installation through VARNOK_LIBRARY_DIR_FROM_PROGRAMS, a path relative to their folder, so an
# installation works under any prefix.
include(GNUInstallDirs)
file(RELATIVE_PATH VARNOK_LIBRARY_DIR_FROM_PROGRAMS ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# varnok_gzip(TARGET INPUT OUTPUT): OUTPUT is INPUT compressed as Debian installs documentation (gzip -9,
# no name or time stamp inside, so the result depends on the content alone), built by TARGET with `all`.
function(varnok_gzip target input output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9 -n -c ${input} > ${output}
        DEPENDS ${input} VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
