# The host that knows nothing of our headers, run against the shared library.
if(NOT WIN32 AND TARGET plovant03_sample)
  add_executable(abi_host ${CMAKE_CURRENT_SOURCE_DIR}/abi_host.c)
  target_link_libraries(abi_host PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(abi_host plovant03 plovant03_sample)
  add_test(NAME abi_host
    COMMAND abi_host $<TARGET_FILE:plovant03> ${PROJECT_BINARY_DIR}/sample.moc ${CMAKE_CURRENT_BINARY_DIR}/abi_host.log)
endif()
