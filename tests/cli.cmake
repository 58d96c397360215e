# The plovant03 command's tests: the built command run as a process (cli_info, cli_flash,
# cli_list_umockdev), and the command's own parts (cli_readers, cli_reason, cli_prompt). The
# parts come from the command's core library, built even when the command is not
# (PLOVANT03_BUILD_TOOLS=OFF); the process tests then skip.
foreach(name cli_info_test cli_flash_test cli_fleet_test cli_board_tmux_test cli_readers_test cli_reason_sim_test
        cli_prompt_test cli_stream_test cli_retry_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE plovant03_cli_core)
  endif()
endforeach()
foreach(name cli_info_test cli_flash_test cli_fleet_test cli_board_tmux_test cli_readers_test cli_stream_test cli_retry_test)
  if(TARGET ${name})
    if(TARGET plovant03_cli)
      add_dependencies(${name} plovant03_cli plovant03_sample)
      target_compile_definitions(${name} PRIVATE PLOVANT03_CLI_BUILT=1)
    endif()
  endif()
endforeach()
find_package(nlohmann_json 3.2 REQUIRED)
foreach(name cli_info_test cli_flash_test cli_stream_test cli_retry_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  endif()
endforeach()

# plovant03 list against umockdev's mocked /dev and /sys; the process runs under the wrapper,
# so it is one ctest entry.
if(TARGET plovant03_cli AND NOT WIN32)
  pkg_check_modules(CLI_UMOCKDEV IMPORTED_TARGET umockdev-1.0)
  find_program(CLI_UMOCKDEV_WRAPPER umockdev-wrapper)
  if(CLI_UMOCKDEV_FOUND AND CLI_UMOCKDEV_WRAPPER)
    add_executable(cli_list_umockdev ${CMAKE_CURRENT_SOURCE_DIR}/cli_list_umockdev.cpp)
    target_compile_options(cli_list_umockdev PRIVATE ${PLOVANT03_WARNINGS})
    target_compile_definitions(cli_list_umockdev PRIVATE PLOVANT03_BINARY_DIR="${PROJECT_BINARY_DIR}"
                               PLOVANT03_CLI_BUILT=1)
    target_link_libraries(cli_list_umockdev PRIVATE PkgConfig::CLI_UMOCKDEV GTest::gtest GTest::gtest_main)
    add_dependencies(cli_list_umockdev plovant03_cli)
    add_test(NAME cli_list_umockdev COMMAND ${CLI_UMOCKDEV_WRAPPER} $<TARGET_FILE:cli_list_umockdev>)
    set_tests_properties(cli_list_umockdev PROPERTIES TIMEOUT 120 LABELS "umockdev")
    if(PLOVANT03_SANITIZE MATCHES "address")
      set_tests_properties(cli_list_umockdev PROPERTIES ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
    endif()
  endif()
endif()
if(TARGET cli_retry_test)
  target_compile_definitions(cli_retry_test PRIVATE PLOVANT03_VERSION_TEXT="${PROJECT_VERSION}")
endif()
