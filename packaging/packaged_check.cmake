# Run by CPack before it packs the staged files.
if(NOT CPACK_ORRERY_PACKAGED)
  message(FATAL_ERROR "this build leaves updates to its own updater; configure the package "
                      "build with -DORRERY_PACKAGED=ON")
endif()
