# Windows, x86_64, with Debian's mingw-w64 cross compiler (the POSIX thread model, which std::thread
# needs). This is the build the tests run in: CTest runs each test program under 64-bit Wine through
# cmake/windows/wine-run.sh (the build tree adds its own Wine prefix as the script's first argument).
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
set(ZK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows/mingw-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.sh)
