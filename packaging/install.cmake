# Desktop integration: what `cmake --install` lays out and what `cpack -G DEB` packs. Included
# from the top-level list, after the executables are defined.
#
#   bin/orrery-desktop                               the shell
#   lib/orrery-desktop/orrery-server                 the runtime, found relative to the shell
#   lib/orrery-desktop/dist/eval-ui/                 the built pages the stand-in runtime serves
#   share/applications/<identifier>.desktop          launcher entry, handler of orrery: links
#   share/icons/hicolor/<size>/apps/<identifier>.png
#   share/metainfo/<identifier>.metainfo.xml        AppStream metadata for software centres
#   share/man/man1/orrery-desktop.1.gz
#   share/doc/orrery-desktop/{copyright,changelog.gz}

set(ORRERY_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/generated/${ORRERY_IDENTIFIER}.desktop)
set(ORRERY_EXECUTABLE_NAME orrery-desktop)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.desktop.in ${ORRERY_DESKTOP_ENTRY} @ONLY)
set(ORRERY_METAINFO ${CMAKE_BINARY_DIR}/generated/${ORRERY_IDENTIFIER}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/metainfo.xml.in ${ORRERY_METAINFO} @ONLY)

# The manual page and the changelog (changelog.gz: the package is a native one, built where the
# program is made) are installed compressed, without a name or time stamp in
# the gzip header so that the same sources give the same package.
find_program(ORRERY_GZIP gzip REQUIRED)
set(ORRERY_MAN_PAGE ${CMAKE_BINARY_DIR}/generated/orrery-desktop.1)
configure_file(${CMAKE_SOURCE_DIR}/packaging/orrery-desktop.1.in ${ORRERY_MAN_PAGE} @ONLY)
set(ORRERY_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/generated/changelog.gz)
add_custom_command(
  OUTPUT ${ORRERY_MAN_PAGE}.gz
  COMMAND ${ORRERY_GZIP} -n -9 -c ${ORRERY_MAN_PAGE} > ${ORRERY_MAN_PAGE}.gz
  DEPENDS ${ORRERY_MAN_PAGE}
  VERBATIM)
add_custom_command(
  OUTPUT ${ORRERY_CHANGELOG_GZ}
  COMMAND ${ORRERY_GZIP} -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${ORRERY_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(orrery-package-docs ALL DEPENDS ${ORRERY_MAN_PAGE}.gz ${ORRERY_CHANGELOG_GZ})

# The stand-in runtime looks for the pages beside itself, so the build folder gets a copy of them
# next to its executables, made afresh after every build of the pages.
set(ORRERY_BUILD_UI_DIST ${CMAKE_BINARY_DIR}/dist/eval-ui)
set(ORRERY_BUILD_UI_STAMP ${CMAKE_BINARY_DIR}/generated/ui-copy.stamp)
add_custom_command(
  OUTPUT ${ORRERY_BUILD_UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORRERY_BUILD_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${ORRERY_UI_OUT} ${ORRERY_BUILD_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${ORRERY_BUILD_UI_STAMP}
  DEPENDS ${ORRERY_UI_STAMP}
  COMMENT "Copying the built pages beside the runtime"
  VERBATIM)
add_custom_target(orrery-ui-beside-runtime ALL DEPENDS ${ORRERY_BUILD_UI_STAMP})
add_dependencies(orrery-server orrery-ui-beside-runtime)

install(TARGETS orrery-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS orrery-server RUNTIME DESTINATION ${ORRERY_INSTALL_RUNTIME_DIR})
install(DIRECTORY ${ORRERY_UI_OUT}/ DESTINATION ${ORRERY_INSTALL_RUNTIME_DIR}/dist/eval-ui)
install(FILES ${ORRERY_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Every size is made from the 256 px picture by scripts/make-icons.
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${ORRERY_IDENTIFIER}.png)
endforeach()
install(FILES ${ORRERY_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${ORRERY_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${ORRERY_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orrery-desktop)

# The Debian package. Its triggers (desktop-file-utils, the icon cache) register the entry and the
# icons, so it needs no scripts of its own.
set(ORRERY_PACKAGE_MAINTAINER "Quellcraft <desktop@quellcraft.com>"
    CACHE STRING "Maintainer named in the Debian package")
set(ORRERY_DEB_COMPRESSION "xz" CACHE STRING "Compression of the Debian package (xz, gzip, none)")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orrery-desktop)
set(CPACK_PACKAGE_VERSION ${ORRERY_VERSION})
set(CPACK_PACKAGE_VENDOR Quellcraft)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "${ORRERY_PRODUCT_NAME}: desktop shell around the loom runtime for authoring agent skills")
# The extended description; CPack puts it under the summary, one space in, " ." for blank lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${ORRERY_PRODUCT_NAME} starts the loom runtime, a local server for
writing, trying and publishing skills for AI agents, shows its pages in a
window of its own and keeps the runtime running while the window is open.

It adds preferences, signed updates, GitHub sign-in, the account's usage
quota, a choice of what to do with a runtime that is already running, and
opens orrery: links clicked in a web browser. The package includes a small
stand-in runtime that serves the built pages.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quellcraft.com/desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORRERY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links and folders open with xdg-open; repository facts need git.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, git")
set(CPACK_DEBIAN_COMPRESSION_TYPE ${ORRERY_DEB_COMPRESSION})
# The programs' debugging symbols go into a package of their own, orrery-desktop-dbgsym (a .ddeb
# beside the .deb): CPack splits them out by build id and strips the programs itself, so they
# must reach it unstripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/dbgsym_fix.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/packaged.cmake)
include(CPack)
