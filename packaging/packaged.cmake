# A Debian package is updated by its package manager: the shell it holds must be built with
# ORRERY_PACKAGED, or it would go on replacing itself from the release host. CPack refuses to
# pack any other build.
set(CPACK_ORRERY_PACKAGED ${ORRERY_PACKAGED})
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaged_check.cmake)
