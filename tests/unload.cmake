# The shared library as a host that loads and unloads it sees it: only the C entry points of
# the public headers exported, and nothing of it left mapped after dlclose.
if(NOT WIN32 AND TARGET plovant03_sample)
  add_executable(unload_host ${CMAKE_CURRENT_SOURCE_DIR}/unload_host.c)
  target_compile_options(unload_host PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(unload_host PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(unload_host plovant03 plovant03_sample)
  add_test(NAME unload_host COMMAND unload_host $<TARGET_FILE:plovant03> ${PROJECT_BINARY_DIR}/sample.moc
    ${CMAKE_CURRENT_BINARY_DIR}/unload_host.log)
  set_tests_properties(unload_host PROPERTIES LABELS unit)
endif()
if(NOT WIN32)
  add_test(NAME shared_library_exports
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:plovant03> ${PROJECT_SOURCE_DIR}/include)
  set_tests_properties(shared_library_exports PROPERTIES LABELS unit)
endif()
