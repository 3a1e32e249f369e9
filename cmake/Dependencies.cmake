# Every third-party library comes from Debian's packages (scripts/setup.sh installs them).
# The Windows build (cmake/toolchain-mingw-*.cmake) finds its own: cmake/windows/Dependencies.cmake.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/Dependencies.cmake)
else()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem date_time system)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(JPEG REQUIRED)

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
endif()

# The layers of src/ (see "Layers" in the README). Each layer's headers are reached through an include
# root of its own in the build tree, <build>/layers/<layer>/, which holds only a link to that layer
# ("download" -> src/download, "HttpDownload.h" -> src/HttpDownload.h). A library's include path is
# therefore its own root plus the roots of the libraries it links: an include of a layer it does not
# link fails to compile. Generated headers (BuildSettings.h) come from the interface zk_buildsettings.
function(zk_layer_root layer out)
  set(_root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${_root})
  foreach(_item IN LISTS ARGN)
    get_filename_component(_name ${_item} NAME)
    file(CREATE_LINK ${_item} ${_root}/${_name} SYMBOLIC)
  endforeach()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

add_library(zk_buildsettings INTERFACE)
target_include_directories(zk_buildsettings INTERFACE ${PROJECT_BINARY_DIR}/generated)

# A platform's implementation of an interface sits beside its header, named after the platform:
# Name.h (the interface, no platform header in it), Name.cpp (portable parts), Name_posix.cpp and
# Name_win.cpp. This keeps from a list of sources only the files of the platform being built.
function(zk_platform_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix\\.(cpp|c)$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_win\\.(cpp|c)$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# One static library per layer. SOURCES: its .cpp files (default: every .cpp/.c under DIR); HEADERS: the
# files or the folder its include root exposes (default: DIR). PUBLIC: what its own headers include
# (consumers need it too); PRIVATE: what only its sources include.
function(zk_layer_library name)
  cmake_parse_arguments(ARG "" "DIR;LAYER" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_DIR AND NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  endif()
  zk_platform_sources(ARG_SOURCES)
  if(NOT ARG_HEADERS)
    set(ARG_HEADERS ${ARG_DIR})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  zk_layer_root(${ARG_LAYER} _root ${ARG_HEADERS})
  target_include_directories(${name} PUBLIC ${_root})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
