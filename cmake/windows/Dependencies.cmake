# The Windows build's third-party code. The system's own interfaces (Win32, BCrypt, the registry...)
# stand in for the Linux libraries; what remains comes from Debian's packages: zlib for mingw
# (libz-mingw-w64-dev) and the header-only Boost and RapidJSON, which compile for both targets.
# Programs are linked statically (libstdc++, libgcc, winpthread, zlib), so that a built program runs
# without DLLs beside it, under Wine as on Windows.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
add_link_options(-static)
# The Win32 interfaces in their wide-character form; no min/max macros from <windows.h>.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# Debian's header-only libraries sit in /usr/include beside the Linux system headers, which must not
# come before mingw's: each is reached through a folder in the build tree that holds only a link to it.
set(_zk_hosthdr ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_zk_hosthdr})
foreach(_h boost rapidjson)
  if(NOT EXISTS /usr/include/${_h})
    message(FATAL_ERROR "/usr/include/${_h} is missing (scripts/setup.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${_h} ${_zk_hosthdr}/${_h} SYMBOLIC)
endforeach()

add_library(zk_rapidjson INTERFACE)
target_include_directories(zk_rapidjson SYSTEM INTERFACE ${_zk_hosthdr})
target_compile_definitions(zk_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

add_library(zk_boost INTERFACE)
target_include_directories(zk_boost SYSTEM INTERFACE ${_zk_hosthdr})
target_link_libraries(zk_boost INTERFACE Threads::Threads ws2_32 mswsock)
target_compile_definitions(zk_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS
                                               BOOST_ALL_NO_LIB)

# GoogleTest and GoogleMock for the target, compiled from Debian's sources (package googletest,
# /usr/src/googletest), the same version the Linux build links. Not our code: no warnings from it.
if(ZK_BUILD_TESTS)
  set(_gt /usr/src/googletest)
  if(NOT EXISTS ${_gt}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "${_gt} is missing (Debian package googletest; scripts/setup.sh installs it)")
  endif()
  add_library(zk_gtest STATIC ${_gt}/googletest/src/gtest-all.cc ${_gt}/googlemock/src/gmock-all.cc)
  target_include_directories(zk_gtest SYSTEM PUBLIC ${_gt}/googletest/include ${_gt}/googlemock/include)
  target_include_directories(zk_gtest PRIVATE ${_gt}/googletest ${_gt}/googlemock)
  target_compile_options(zk_gtest PRIVATE -w)
  target_link_libraries(zk_gtest PUBLIC Threads::Threads)
  add_library(GTest::gtest ALIAS zk_gtest)
  add_library(GTest::gmock ALIAS zk_gtest)
endif()

# XmlLite (xmllite.dll, Windows XP SP3 and later) has no import library in mingw-w64: one is made here
# with dlltool from a .def of the functions the skin loader calls. The 32-bit build names them with
# their stdcall decoration (the bytes of their arguments) and links them to the DLL's plain names.
set(_xmllite_functions CreateXmlReader 12 CreateXmlReaderInputWithEncodingName 24)
set(_xmllite_def "LIBRARY xmllite.dll\nEXPORTS\n")
while(_xmllite_functions)
  list(POP_FRONT _xmllite_functions _fn _args)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    string(APPEND _xmllite_def "  ${_fn}@${_args}\n")
  else()
    string(APPEND _xmllite_def "  ${_fn}\n")
  endif()
endwhile()
file(WRITE ${PROJECT_BINARY_DIR}/xmllite/xmllite.def "${_xmllite_def}")
find_program(ZK_DLLTOOL NAMES ${ZK_MINGW_TRIPLE}-dlltool REQUIRED)
set(_xmllite_lib ${PROJECT_BINARY_DIR}/xmllite/libxmllite.a)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_xmllite_machine -m i386 --kill-at)
else()
  set(_xmllite_machine -m i386:x86-64)
endif()
add_custom_command(OUTPUT ${_xmllite_lib}
  COMMAND ${ZK_DLLTOOL} ${_xmllite_machine} -d ${PROJECT_BINARY_DIR}/xmllite/xmllite.def -l ${_xmllite_lib}
  DEPENDS ${PROJECT_BINARY_DIR}/xmllite/xmllite.def
  COMMENT "Making the XmlLite import library")
add_custom_target(zk_xmllite_importlib DEPENDS ${_xmllite_lib})
add_library(zk_xmllite INTERFACE)
target_link_libraries(zk_xmllite INTERFACE ${_xmllite_lib})
add_dependencies(zk_xmllite zk_xmllite_importlib)
