# Cross-compiles the Linux arm64 (aarch64) program on Debian with Debian's cross compiler.
# liburing for arm64 is Debian's own arm64 package, installed beside the machine's through
# multiarch (liburing-dev:arm64): its library is under /usr/lib/aarch64-linux-gnu, its
# header in /usr/include, which the cross compiler searches after its own tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(cross_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triple})

# Libraries and headers come from the cross tree and the multiarch arm64 directories only,
# never from the host's x86-64 ones; programs (the build tools) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
