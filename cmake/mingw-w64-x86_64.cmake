# Cross-compiles the Windows x86-64 console program on Debian with MinGW-w64. The "-posix"
# compilers are the ones whose C++ runtime has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# Headers and libraries come from the MinGW tree only, never from the host's /usr/include;
# programs (the build tools) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Standalone Asio is portable headers, but Debian installs it into /usr/include beside the
# host's C library, which must stay out of a Windows compile. Show the cross compiler a
# directory that holds Asio alone.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile AND NOT DEFINED CACHE{ASIO_INCLUDE_DIR} AND EXISTS /usr/include/asio.hpp)
    set(asio_only ${CMAKE_BINARY_DIR}/asio-include)
    file(MAKE_DIRECTORY ${asio_only})
    file(CREATE_LINK /usr/include/asio.hpp ${asio_only}/asio.hpp SYMBOLIC)
    file(CREATE_LINK /usr/include/asio ${asio_only}/asio SYMBOLIC)
    set(ASIO_INCLUDE_DIR ${asio_only} CACHE PATH "Directory holding asio.hpp")
endif()
