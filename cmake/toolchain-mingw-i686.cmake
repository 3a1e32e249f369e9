# Windows, 32-bit x86 (i686), with Debian's mingw-w64 cross compiler: the platform of the program users
# download. These machines cannot execute 32-bit x86 code (not even under Wine), so this build is
# compiled and linked with warnings as errors, and its tests run in the x86_64 build instead.
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(ZK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows/mingw-common.cmake)
