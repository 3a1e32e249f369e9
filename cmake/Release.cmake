# The distributable stub (scripts/release.sh turns this on in its own build tree).
#
# With ZK_PORTABLE the programs are linked to start on any desktop with glibc 2.34 or newer: every
# library outside the desktop baseline is linked statically (log4cpp, pugixml, minizip for zkres, zlib, libjpeg,
# Boost, libcurl and what it needs for HTTP and HTTPS, libstdc++, libgcc). What stays dynamic is glibc, the
# GTK 3 stack with what it pulls in, and OpenSSL 3. Unused code is dropped (per-function sections,
# --gc-sections). The stripped copy with its resource block is made by scripts/release.sh.
#
# Included before Dependencies.cmake (Boost must be asked for its static libraries before it is
# found); the imported targets are rewired once every folder has been read (a deferred call).
option(ZK_PORTABLE "Link the programs for distribution (static third-party libraries; see cmake/Release.cmake)" OFF)
if(NOT ZK_PORTABLE)
  return()
endif()
if(ZK_SANITIZE)
  message(FATAL_ERROR "ZK_PORTABLE and ZK_SANITIZE do not go together")
endif()

set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME OFF)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1)

# The static archive of a library, or a configure error naming the Debian package that has it.
function(zk_static_archive var name package)
  find_library(${var} NAMES lib${name}.a NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "ZK_PORTABLE: lib${name}.a not found (Debian package ${package}; scripts/setup.sh installs it)")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# An imported target made to link the given archives (and libraries) instead of what it found.
function(zk_use_static target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${ARGN}")
    return()
  endif()
  list(POP_FRONT ARGN _main)
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION "${_main}")
  get_target_property(_configs ${target} IMPORTED_CONFIGURATIONS)
  if(_configs)
    foreach(_c ${_configs})
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${_c} "${_main}")
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# Every executable target of a folder and the folders below it.
function(zk_executables dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(_exes)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _exes ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subdirs})
    zk_executables(${_d} _more)
    list(APPEND _exes ${_more})
  endforeach()
  set(${out} ${_exes} PARENT_SCOPE)
endfunction()

function(zk_portable_finish)
  zk_static_archive(_z z zlib1g-dev)
  zk_static_archive(_log4cpp log4cpp liblog4cpp5-dev)
  zk_static_archive(_pugixml pugixml libpugixml-dev)
  zk_static_archive(_minizip minizip libminizip-dev)
  zk_static_archive(_curl curl libcurl4-openssl-dev)
  zk_static_archive(_idn2 idn2 libidn2-dev)
  zk_static_archive(_psl psl libpsl-dev)
  zk_static_archive(_unistring unistring libunistring-dev)
  zk_static_archive(_jpeg jpeg libjpeg62-turbo-dev)

  zk_use_static(ZLIB::ZLIB ${_z})
  zk_use_static(PkgConfig::LOG4CPP ${_log4cpp} Threads::Threads)
  zk_use_static(PkgConfig::PUGIXML ${_pugixml})
  # Our libjpeg stays ours: GdkPixbuf links the system's (another ABI on some desktops), and must
  # never be handed these symbols instead.
  zk_use_static(JPEG::JPEG ${_jpeg})
  zk_use_static(PkgConfig::MINIZIP ${_minizip} ${_z})
  # libcurl as Debian builds it, with the libraries its HTTP and HTTPS code needs (IDN host names,
  # the public-suffix list); the libraries behind the parts the stub never uses (other protocols,
  # HTTP/2, content decoders, GSS-API) are stood in for by zk_curl_unused_parts.
  add_library(zk_curl_unused_parts STATIC ${PROJECT_SOURCE_DIR}/cmake/release/curl_unused_parts.c)
  zk_use_static(CURL::libcurl ${_curl} ${_idn2} ${_psl} ${_unistring} ${_z} OpenSSL::SSL OpenSSL::Crypto
                zk_curl_unused_parts)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  # The statically linked unwinder's one glibc call newer than 2.34, answered in the program itself.
  zk_executables(${PROJECT_SOURCE_DIR} _exes)
  foreach(_exe ${_exes})
    target_sources(${_exe} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/release/glibc_compat.c)
    target_link_options(${_exe} PRIVATE -Wl,--exclude-libs,libjpeg.a)
  endforeach()
  # GTK's own link line names zlib too; ours is the static one.
  foreach(_t PkgConfig::GTK3 PkgConfig::GIO)
    if(TARGET ${_t})
      get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
      list(FILTER _libs EXCLUDE REGEX "(^|/)libz\\.so$|^z$")
      list(APPEND _libs ${_z})
      set_property(TARGET ${_t} PROPERTY INTERFACE_LINK_LIBRARIES "${_libs}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zk_portable_finish)
