# Desktop integration: what `cmake --install` lays out and what `cpack -G DEB` packs. Included
# from the top-level list, after the executables are defined.
#
#   bin/orrery-desktop                               the shell
#   lib/orrery-desktop/orrery-server                 the runtime, found relative to the shell
#   lib/orrery-desktop/dist/eval-ui/                 the built pages the stand-in runtime serves
#   share/applications/<identifier>.desktop          launcher entry, handler of orrery: links
#   share/icons/hicolor/<size>/apps/<identifier>.png

set(ORRERY_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/generated/${ORRERY_IDENTIFIER}.desktop)
set(ORRERY_EXECUTABLE_NAME orrery-desktop)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.desktop.in ${ORRERY_DESKTOP_ENTRY} @ONLY)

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
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${ORRERY_IDENTIFIER}.png)
endforeach()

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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORRERY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links and folders open with xdg-open; repository facts need git.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, git")
set(CPACK_DEBIAN_COMPRESSION_TYPE ${ORRERY_DEB_COMPRESSION})
set(CPACK_STRIP_FILES ON)

include(${CMAKE_CURRENT_LIST_DIR}/packaged.cmake)
include(CPack)
