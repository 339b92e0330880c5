# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# arm64 development packages installed beside the host's (dpkg multiarch: headers in /usr/include,
# libraries and .pc files in /usr/lib/aarch64-linux-gnu). scripts/test-arm64.sh installs both.
# Programs run at build and test time (python3, node, pkg-config) are the host's; the binaries
# built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORISONA_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ORISONA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORISONA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORISONA_CROSS_TRIPLET})

# Look for libraries, headers and CMake packages of the target only; find programs on the host.
# The multiarch layout keeps both in one tree, so the search root is / and the architecture
# directory (lib/aarch64-linux-gnu) tells them apart.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never the host's libraries, should a find module look in a host folder by name.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads the target's .pc files only (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ORISONA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test executables run under user-mode QEMU: ctest puts the emulator before every test whose
# command is a target, and tests that start a built program themselves are handed it. The CPU
# model comes from QEMU_CPU (scripts/test-arm64.sh sets it per run; qemu's own default
# otherwise).
find_program(ORISONA_QEMU_AARCH64 qemu-aarch64)
if(ORISONA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORISONA_QEMU_AARCH64})
endif()
