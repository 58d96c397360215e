# The device model behind the Wine COM ports of the Windows tests (scripts/test-windows.sh):
# a Linux program, so it is built here and not in the mingw-w64 tree.
if(NOT WIN32 AND TARGET plovant03_pty)
  add_executable(windows_pty_device ${PROJECT_SOURCE_DIR}/tests/windows/pty_device.cpp)
  target_compile_options(windows_pty_device PRIVATE ${PLOVANT03_WARNINGS})
  target_link_libraries(windows_pty_device PRIVATE plovant03_pty plovant03_models)
endif()
