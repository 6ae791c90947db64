# Run by CPack after it made the packages. Its debug-symbol package lists its files in md5sums by
# their paths in the build tree, and has no documentation folder: rebuilt here with the paths as
# installed and the folder linked to the program's, as Debian's own debug-symbol packages have it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE installed RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT installed)
  set(sums "")
  foreach(path IN LISTS installed)
    file(MD5 "${tree}/${path}" sum)
    string(APPEND sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
       SYMBOLIC)
  set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
  if(NOT compression)
    set(compression gzip)
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Z${compression} --build "${tree}"
                          "${package}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
