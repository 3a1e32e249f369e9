# Every third-party library comes from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem date_time system)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(zk_rapidjson INTERFACE)
target_include_directories(zk_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
# Old RapidJSON headers trip newer warnings; they are not ours to fix.
target_compile_definitions(zk_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

add_library(zk_boost INTERFACE)
target_link_libraries(zk_boost INTERFACE Boost::thread Boost::filesystem Boost::date_time Boost::system Threads::Threads)
target_compile_definitions(zk_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)

# Helper: one static library per source folder, sources found by glob so that a new file needs no edit here.
function(zk_folder_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  if(NOT _srcs)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
