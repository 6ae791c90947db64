# Hardening for every build type: what Debian's dpkg-buildflags gives with hardening=+all (stack
# protector, format checks, fortified calls, PIE, full RELRO with immediate binding), plus the
# stack clash and control-flow protection that later Debian releases add. Included before any
# target is defined.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ORRERY_HAS${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Fortified library calls need the optimiser, which a Debug build lacks (glibc warns there), and
# AddressSanitizer checks the same calls itself and misses faults behind the fortified ones.
if(NOT ORRERY_SANITIZE AND NOT ORRERY_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
