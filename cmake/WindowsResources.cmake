# The Windows programs' resource script: the version record (resources/version.txt.in) as a
# VERSIONINFO, the icon (resources/icon.png, wrapped into an .ico), the manifest
# (resources/windows/zkstub.manifest: asInvoker, common controls 6, per-monitor DPI awareness) and the
# domain token as RCDATA 106. The skin (104), configuration (105) and signer pins (107) are made by
# the Linux tools, so they are put into a built program with zkres (RCDATA of those ids), as a maker
# brands it; scripts/release.sh --windows does that before signing.
#
# zk_windows_resource_script(OUTDIR OUT_RC): writes OUTDIR/zkstub.rc and returns its path; the icon it
# names, OUTDIR/icon.ico, is an output of a custom command in the calling folder (list both among a
# target's sources, or depend on them).
function(zk_windows_resource_script outdir out_rc)
  set(_res ${PROJECT_SOURCE_DIR}/resources)
  string(REGEX MATCHALL "[0-9]+" _ver "${PROJECT_VERSION}.0.0.0")
  list(SUBLIST _ver 0 4 _ver)
  list(JOIN _ver "." ZK_FILE_VERSION)
  list(JOIN _ver "," _ver_commas)
  file(READ ${_res}/version.txt.in _record)
  string(CONFIGURE "${_record}" _record @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_res}/version.txt.in)
  # Version record lines: FileVersion=, Translation=, StringFileInfo/<table>/<name>=<value>.
  string(REPLACE "\n" ";" _lines "${_record}")
  set(_tables)
  set(_translation)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^StringFileInfo/([0-9a-fA-F]+)/([^=]+)=(.*)$")
      set(_t ${CMAKE_MATCH_1})
      string(REPLACE "\"" "\"\"" _v "${CMAKE_MATCH_3}")
      list(APPEND _tables ${_t})
      string(APPEND _strings_${_t} "      VALUE \"${CMAKE_MATCH_2}\", \"${_v}\"\n")
    elseif(_line MATCHES "^Translation=([0-9a-fA-F]+)")
      string(SUBSTRING ${CMAKE_MATCH_1} 0 4 _lang)
      string(SUBSTRING ${CMAKE_MATCH_1} 4 4 _cp)
      string(APPEND _translation ", 0x${_lang}, 0x${_cp}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _tables)
  set(_blocks "")
  foreach(_t IN LISTS _tables)
    string(APPEND _blocks "    BLOCK \"${_t}\"\n    BEGIN\n${_strings_${_t}}    END\n")
  endforeach()
  file(MAKE_DIRECTORY ${outdir})
  set(_rc ${outdir}/zkstub.rc)
  file(WRITE ${_rc}.new "// Written by cmake/WindowsResources.cmake from resources/version.txt.in; do not edit.
#pragma code_page(65001)
#include <windows.h>

CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${_res}/windows/zkstub.manifest\"
101 ICON \"${outdir}/icon.ico\"
106 RCDATA \"${_res}/domain\"

VS_VERSION_INFO VERSIONINFO
FILEVERSION ${_ver_commas}
PRODUCTVERSION ${_ver_commas}
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE VFT2_UNKNOWN
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
${_blocks}  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\"${_translation}
  END
END
")
  file(COPY_FILE ${_rc}.new ${_rc} ONLY_IF_DIFFERENT)
  file(REMOVE ${_rc}.new)
  add_custom_command(OUTPUT ${outdir}/icon.ico
    COMMAND sh ${_res}/windows/png-to-ico.sh ${_res}/icon.png ${outdir}/icon.ico
    DEPENDS ${_res}/icon.png ${_res}/windows/png-to-ico.sh
    COMMENT "Making the program icon"
    VERBATIM)
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS
    "${outdir}/icon.ico;${_res}/windows/zkstub.manifest;${_res}/domain")
  set(${out_rc} ${_rc} PARENT_SCOPE)
endfunction()

# zk_windows_program_resources(target): gives a Windows program the resource script (its own copy in
# the target's binary folder).
function(zk_windows_program_resources target)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  zk_windows_resource_script(${_dir} _rc)
  target_sources(${target} PRIVATE ${_rc} ${_dir}/icon.ico)
endfunction()
