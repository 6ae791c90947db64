# Builds the front end (ui/ -> dist/eval-ui) and compiles its output into the library as the
# asset table. Included from the top-level list so the generated source belongs to the library's
# own directory.

set(ORRERY_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(ORRERY_UI_OUT ${CMAKE_SOURCE_DIR}/dist/eval-ui)
find_program(ORRERY_NPM npm REQUIRED)

add_executable(asset_table_gen ${CMAKE_SOURCE_DIR}/tools/asset_table_gen.cpp)
target_compile_options(asset_table_gen PRIVATE ${ORRERY_COMMON_WARNINGS})
target_link_libraries(asset_table_gen PRIVATE PkgConfig::SODIUM PkgConfig::BROTLI)

file(GLOB_RECURSE ORRERY_UI_SOURCES CONFIGURE_DEPENDS
     ${ORRERY_UI_DIR}/src/* ${ORRERY_UI_DIR}/public/* ${ORRERY_UI_DIR}/*.html)
list(APPEND ORRERY_UI_SOURCES ${ORRERY_UI_DIR}/package.json ${ORRERY_UI_DIR}/package-lock.json
     ${ORRERY_UI_DIR}/vite.config.ts ${ORRERY_UI_DIR}/tsconfig.json)

set(ORRERY_UI_STAMP ${CMAKE_BINARY_DIR}/generated/ui-build.stamp)
add_custom_command(
  OUTPUT ${ORRERY_UI_STAMP}
  COMMAND sh -c "test -d node_modules || '${ORRERY_NPM}' ci --no-audit --no-fund --loglevel=error"
  # The pages link to the platform's web site at the same base address as the shell.
  COMMAND ${CMAKE_COMMAND} -E env VITE_ORRERY_PLATFORM_WEB_URL=${ORRERY_PLATFORM_BASE_URL}
          ${ORRERY_NPM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${ORRERY_UI_STAMP}
  WORKING_DIRECTORY ${ORRERY_UI_DIR}
  DEPENDS ${ORRERY_UI_SOURCES}
  COMMENT "Building the front end into dist/eval-ui"
  VERBATIM)

set(ORRERY_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/context/asset_table.cpp)
add_custom_command(
  OUTPUT ${ORRERY_ASSET_TABLE}
  COMMAND asset_table_gen ${ORRERY_UI_OUT} ${ORRERY_ASSET_TABLE}
  DEPENDS asset_table_gen ${ORRERY_UI_STAMP}
  COMMENT "Compressing the front end into the asset table"
  VERBATIM)
target_sources(orrery_desktop_lib PRIVATE ${ORRERY_ASSET_TABLE})

if(NOT ORRERY_PACKAGED)
  # Serving the largest asset per request against reading its plain copy (run by hand).
  add_executable(asset_bench ${CMAKE_SOURCE_DIR}/tools/asset_bench.cpp)
  target_compile_options(asset_bench PRIVATE ${ORRERY_COMMON_WARNINGS})
  target_compile_definitions(asset_bench PRIVATE ORRERY_UI_OUT="${ORRERY_UI_OUT}")
  target_link_libraries(asset_bench PRIVATE orrery_desktop_lib)
endif()
