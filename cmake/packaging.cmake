# What `cmake --install` puts where, and the packages CPack makes of it: a Debian package with
# the system service on Linux, a zip on Windows.
include(GNUInstallDirs)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
    # One folder to unzip: the program beside its README and licence.
    install(TARGETS urlshortener RUNTIME DESTINATION .)
    install(FILES README.md DESTINATION .)
    install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
    install(TARGETS urlshortener RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

    # The unit names the program by its installed path.
    configure_file(${packaging_dir}/urlshortener.service.in urlshortener.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/urlshortener.service DESTINATION lib/systemd/system)

    # The manual page and the changelog are shipped compressed, without a time stamp in the
    # gzip header so that the package is the same from build to build.
    function(shortener_gzip source target)
        execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target}
                        COMMAND_ERROR_IS_FATAL ANY)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    endfunction()
    configure_file(${packaging_dir}/urlshortener.1.in urlshortener.1 @ONLY)
    shortener_gzip(${PROJECT_BINARY_DIR}/urlshortener.1 ${PROJECT_BINARY_DIR}/urlshortener.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/urlshortener.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

    # Debian's copyright file, in its machine-readable form, made from LICENSE: the holder from
    # its copyright line, the terms as the licence text with blank lines written as ".".
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
    string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
    set(holder "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" terms "${licence}")
    string(STRIP "${terms}" terms)
    string(REPLACE "\n\n" "\n.\n" terms "${terms}")
    string(REPLACE "\n" "\n " terms "${terms}")
    file(WRITE ${PROJECT_BINARY_DIR}/copyright
         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
         "Upstream-Name: ${PROJECT_NAME}\n\n"
         "Files: *\nCopyright: ${holder}\nLicense: Expat\n ${terms}\n")
    install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
    shortener_gzip(${packaging_dir}/debian/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME urlshortener)
set(CPACK_PACKAGE_VENDOR "The urlshortener authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "link-shortening redirect service")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME urlshortener-${PROJECT_VERSION}-win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    # CPack would ask dpkg for the machine's own architecture; a cross build names its target's.
    if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    endif()
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The urlshortener authors <urlshortener@example.org>")
    set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The summary above is the synopsis; this is the extended description under it.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "At start-up the service shortens one built-in URL, prints the short link and
serves HTTP/1.x on port 8080, answering the short link with a 302 redirect for
one hour. Nothing is persisted and no request can create a link.
.
The package runs it as a confined system service; the short link is in the
journal.")
    # Run-time dependencies come from the libraries the program links, nothing by hand.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_dir}/debian/postinst
        ${packaging_dir}/debian/prerm ${packaging_dir}/debian/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
