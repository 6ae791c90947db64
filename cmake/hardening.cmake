# Hardening for every build type, the same set Debian's dpkg-buildflags gives on this platform:
# stack protector, stack clash protection, control-flow protection, format checks, PIE, and
# full RELRO with immediate binding. Included before any target is defined.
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
