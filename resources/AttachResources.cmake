# zk_attach_resources(target): appends the default resource block (built in resources/) to an
# executable after every link. The executable relinks when a resource changes, so its block is never
# stale. Included by the top-level CMakeLists.txt before the source folders, so that they can call it.
set(ZK_RESOURCE_DIR ${PROJECT_BINARY_DIR}/resources)
set(ZK_RESOURCE_FILES
  ${ZK_RESOURCE_DIR}/skin.zip ${ZK_RESOURCE_DIR}/config.zip ${PROJECT_SOURCE_DIR}/resources/domain
  ${PROJECT_SOURCE_DIR}/resources/icon.png ${ZK_RESOURCE_DIR}/version.txt)
# Resource 107, the signer pins, from the build setting ZK_SIGNER_PINS (none when it is empty).
set(ZK_SIGNER_PIN_ARGS)
if(NOT ZK_SIGNER_PINS STREQUAL "")
  list(APPEND ZK_RESOURCE_FILES ${ZK_RESOURCE_DIR}/signer-pins.txt)
  set(ZK_SIGNER_PIN_ARGS 107 ${ZK_RESOURCE_DIR}/signer-pins.txt)
endif()

function(zk_attach_resources target)
  add_dependencies(${target} zk_resources zkres)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZK_RESOURCE_FILES})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND zkres append $<TARGET_FILE:${target}>
            104 ${ZK_RESOURCE_DIR}/skin.zip
            105 ${ZK_RESOURCE_DIR}/config.zip
            106 ${PROJECT_SOURCE_DIR}/resources/domain
            101 ${PROJECT_SOURCE_DIR}/resources/icon.png
            16 ${ZK_RESOURCE_DIR}/version.txt
            ${ZK_SIGNER_PIN_ARGS}
    COMMENT "Appending the resource block to ${target}"
    VERBATIM)
endfunction()
