# The posix HID backend against hidraw nodes presented by umockdev. The test processes must run
# under umockdev-wrapper (it preloads the library that redirects /dev, /sys and uevents), so
# each is registered as one ctest entry rather than through test discovery.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
  if(UMOCKDEV_FOUND AND UMOCKDEV_WRAPPER)
    # Preloaded ahead of umockdev's library (as umockdev-wrapper preloads it): inert unless a
    # test arms it to deny the removal watcher its netlink socket and inotify. Built without
    # the sanitizers, like the other preloaded library.
    add_library(plovant03_deny_watch SHARED ${CMAKE_CURRENT_SOURCE_DIR}/support/deny_watch_preload.c)
    set_property(TARGET plovant03_deny_watch PROPERTY COMPILE_OPTIONS -Wall -Wextra -Werror)
    set_property(TARGET plovant03_deny_watch PROPERTY LINK_OPTIONS "")
    target_link_libraries(plovant03_deny_watch PRIVATE ${CMAKE_DL_LIBS})
    function(plovant03_umockdev_test name)
      add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
      target_compile_options(${name} PRIVATE ${PLOVANT03_WARNINGS})
      target_link_libraries(${name} PRIVATE plovant03_static ${ARGN} PkgConfig::UMOCKDEV GTest::gtest
                            GTest::gtest_main)
      add_dependencies(${name} plovant03_deny_watch)
      # What umockdev-wrapper does, with the deny-watch library first.
      add_test(NAME ${name} COMMAND env
               "LD_PRELOAD=$<TARGET_FILE:plovant03_deny_watch>:libumockdev-preload.so.0"
               $<TARGET_FILE:${name}>)
      # Their flashes run the monitor thread on real threads, so they run under
      # ThreadSanitizer too (label tsan).
      set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS "umockdev;tsan")
      if(PLOVANT03_SANITIZE MATCHES "address")
        # The preloaded library comes before the sanitizer runtime; that order is fine here.
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
      elseif(PLOVANT03_SANITIZE MATCHES "thread")
        # GLib and umockdev are not instrumented; their internals are not ours to judge.
        set_tests_properties(${name} PROPERTIES ENVIRONMENT
          "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan-umockdev.supp")
      endif()
    endfunction()
    plovant03_umockdev_test(umockdev_hid)
    # A whole flash through the exported interface, the HID device model behind the node.
    plovant03_umockdev_test(umockdev_hid_flash plovant03_models)
    # It also runs the plovant03 command as a child process (its assist callback).
    target_include_directories(umockdev_hid_flash PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(umockdev_hid_flash PRIVATE PLOVANT03_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(TARGET plovant03_cli)
      add_dependencies(umockdev_hid_flash plovant03_cli)
      target_compile_definitions(umockdev_hid_flash PRIVATE PLOVANT03_CLI_BUILT=1)
    endif()
    # plovant03 list --probe and flash --all against several scanners behind hidraw nodes.
    plovant03_umockdev_test(cli_fleet_umockdev plovant03_models plovant03_pty)
    target_include_directories(cli_fleet_umockdev PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(cli_fleet_umockdev PRIVATE PLOVANT03_BINARY_DIR="${PROJECT_BINARY_DIR}")
    find_package(nlohmann_json 3.2 REQUIRED)
    target_link_libraries(cli_fleet_umockdev PRIVATE nlohmann_json::nlohmann_json)
    if(TARGET plovant03_cli)
      add_dependencies(cli_fleet_umockdev plovant03_cli)
      target_compile_definitions(cli_fleet_umockdev PRIVATE PLOVANT03_CLI_BUILT=1)
    endif()
  else()
    message(STATUS "umockdev-1.0 or umockdev-wrapper not found: the umockdev HID tests are not built")
  endif()
endif()
