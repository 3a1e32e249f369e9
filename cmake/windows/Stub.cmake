# The Windows stub, zkstub.exe (included by src/CMakeLists.txt in the Windows build): the window
# layer with its Windows files, main.cpp as a GUI program, the resource script of the Windows programs
# (version record, icon 101, manifest, domain token 106), and then the skin (104), the Windows
# configuration package (105) and the signer pins (107).
#
# Those three are made by the Linux tools (zkres, zksign), so they come from a Linux build tree of the
# same source, ZK_HOST_BUILD (default: build/ beside the sources; scripts/demo.sh builds it first): its
# resources/skin.zip and resources/config-windows.zip, and the pins of this tree's ZK_SIGNER_PINS (by
# default the Windows demo code-signing CA made here, whose signer signs the Windows demo installer)
# written by its zksign. Without that tree the stub is built unbranded and says so at
# configure time: it then finds no skin and ends with a log line.
set(S ${PROJECT_SOURCE_DIR}/src)
set(ZK_HOST_BUILD ${PROJECT_SOURCE_DIR}/build CACHE PATH "Linux build tree whose zkres and zksign brand zkstub.exe")

file(GLOB _window_sources CONFIGURE_DEPENDS ${S}/Window/*.cpp)
zk_layer_library(zk_window LAYER Window HEADERS ${S}/Window SOURCES ${_window_sources}
  PUBLIC zk_base zk_common zk_system zk_ui zk_httpdownload
  PRIVATE zk_download zk_feed zk_log zk_buildsettings user32 advapi32)

add_executable(zkstub WIN32 ${S}/main.cpp)
target_link_libraries(zkstub PRIVATE zk_window)
zk_windows_program_resources(zkstub)

set(_zkres ${ZK_HOST_BUILD}/bin/zkres)
set(_zksign ${ZK_HOST_BUILD}/bin/zksign)
set(_res ${ZK_HOST_BUILD}/resources)
if(EXISTS ${_zkres} AND EXISTS ${_zksign} AND EXISTS ${_res}/skin.zip AND EXISTS ${_res}/config-windows.zip)
  set(_brand ${_res}/skin.zip ${_res}/config-windows.zip)
  set(_pin_args)
  if(NOT ZK_SIGNER_PINS STREQUAL "")
    set(_pins ${PROJECT_BINARY_DIR}/signer-pins.txt)
    set(_pin_files)
    foreach(_item ${ZK_SIGNER_PINS})
      if(NOT _item MATCHES "^[0-9a-fA-F]+$")
        list(APPEND _pin_files ${_item})
      endif()
    endforeach()
    add_custom_command(OUTPUT ${_pins}
      COMMAND ${_zksign} --pins --out ${_pins} ${ZK_SIGNER_PINS}
      DEPENDS ${_pin_files} ${_zksign}
      COMMENT "Writing the installer signer pins"
      VERBATIM)
    add_custom_target(zkstub_pins DEPENDS ${_pins})
    # The Windows demo code-signing CA (cmake/windows/DemoSigning.cmake).
    if(TARGET zk_windows_demo_pki)
      add_dependencies(zkstub_pins zk_windows_demo_pki)
    endif()
    add_dependencies(zkstub zkstub_pins)
    set(_pin_args 107 ${_pins})
    list(APPEND _brand ${_pins})
  endif()
  set_property(TARGET zkstub APPEND PROPERTY LINK_DEPENDS ${_brand})
  add_custom_command(TARGET zkstub POST_BUILD
    COMMAND ${_zkres} append $<TARGET_FILE:zkstub> 104 ${_res}/skin.zip 105 ${_res}/config-windows.zip ${_pin_args}
    COMMENT "Branding zkstub.exe with the skin, the Windows configuration and the signer pins"
    VERBATIM)
else()
  message(WARNING "zkstub.exe is built without skin, configuration and pins: ${ZK_HOST_BUILD} has no built "
                  "zkres, zksign and resources (build the Linux tree there first, or give -DZK_HOST_BUILD=...)")
endif()
