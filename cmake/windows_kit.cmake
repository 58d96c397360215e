# What a Windows user and a Windows host's developer get, built on Linux:
#   - the developer kit, a ZIP made by CPack (cpack -G ZIP in the build directory, as
#     scripts/test-windows.sh does):
#       bin/PLOVANT03.dll, bin/plovant03.exe, include/plovant03/plovant03.h,
#       lib/PLOVANT03.def, lib/libplovant03.dll.a (MinGW), lib/PLOVANT03.lib (Visual C++, made
#       from the .def by the mingw tools), examples/windows/ (a C++ host and its CMakeLists.txt),
#       README.md, COPYING.txt;
#   - the installer, plovant03-VERSION.msi (target plovant03_msi, wixl of msitools): the
#     command and the DLL under Program Files\plovant03\bin, that directory on PATH.

# Visual C++ links against a COFF import library; dlltool writes one from the .def (cdecl
# exports, so on i686 the linker's _CreateFlashTool is the DLL's CreateFlashTool).
find_program(PLOVANT03_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
set(_def ${PROJECT_SOURCE_DIR}/src/platform/win32/PLOVANT03.def)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/PLOVANT03.lib
  COMMAND ${PLOVANT03_DLLTOOL} --machine i386 -d ${_def} -D PLOVANT03.dll -l PLOVANT03.lib
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS ${_def})
add_custom_target(plovant03_msvc_implib ALL DEPENDS ${PROJECT_BINARY_DIR}/PLOVANT03.lib)

install(TARGETS plovant03 RUNTIME DESTINATION bin COMPONENT runtime)
install(FILES $<TARGET_LINKER_FILE:plovant03> DESTINATION lib RENAME libplovant03.dll.a COMPONENT dev)
install(FILES ${_def} ${PROJECT_BINARY_DIR}/PLOVANT03.lib DESTINATION lib COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/plovant03/plovant03.h DESTINATION include/plovant03 COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/windows/flash_host.cpp ${PROJECT_SOURCE_DIR}/examples/windows/CMakeLists.txt
  DESTINATION examples/windows COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION . RENAME COPYING.txt COMPONENT docs)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME plovant03)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME plovant03-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL runtime dev tool docs)
set(CPACK_STRIP_FILES OFF)
include(CPack)

# The installer: the runtime, tool and docs components staged, then wixl.
# wixl knows no Environment element: the PATH entry (appended on install, taken out on
# uninstall, for the whole machine) is added to the package afterwards by msibuild, as the
# Environment table (Environment.idt) and the two actions that apply it.
find_program(PLOVANT03_WIXL wixl)
find_program(PLOVANT03_MSIBUILD msibuild)
if(PLOVANT03_WIXL AND PLOVANT03_MSIBUILD)
  set(_stage ${PROJECT_BINARY_DIR}/msi-stage) # plovant03.wxs names its files from the build directory
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/plovant03.wxs.in ${PROJECT_BINARY_DIR}/plovant03.wxs @ONLY)
  set(_msi ${PROJECT_BINARY_DIR}/plovant03-${PROJECT_VERSION}.msi)
  add_custom_command(OUTPUT ${_msi}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${_stage} --component runtime
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${_stage} --component tool
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${_stage} --component docs
    COMMAND ${PLOVANT03_WIXL} -a x86 -o ${_msi} plovant03.wxs
    COMMAND ${PLOVANT03_MSIBUILD} ${_msi} -i ${CMAKE_CURRENT_LIST_DIR}/windows/Environment.idt
    COMMAND ${PLOVANT03_MSIBUILD} ${_msi} -q
      "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
    COMMAND ${PLOVANT03_MSIBUILD} ${_msi} -q
      "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    VERBATIM
    DEPENDS plovant03 plovant03_cli ${PROJECT_BINARY_DIR}/plovant03.wxs ${PROJECT_SOURCE_DIR}/README.md
      ${CMAKE_CURRENT_LIST_DIR}/windows/Environment.idt)
  add_custom_target(plovant03_msi DEPENDS ${_msi})
endif()
