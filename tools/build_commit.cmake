# Writes the commit the sources are at into a header, at every build; the file changes (and the
# one source that includes it is compiled again) only when the commit does. Outside a git
# checkout the commit is empty.
#   cmake -DSOURCE_DIR=<repo> -DOUT=<header> -P build_commit.cmake
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE ORRERY_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT ORRERY_COMMIT MATCHES "^[0-9a-f]+$")
  set(ORRERY_COMMIT "")
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT [[
#pragma once

// Generated at build time; do not edit.

namespace orrery::build {

inline constexpr const char* commit = "@ORRERY_COMMIT@";

}  // namespace orrery::build
]] @ONLY)
