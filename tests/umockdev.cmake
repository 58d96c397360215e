# The posix HID backend against hidraw nodes presented by umockdev. The test process must run
# under umockdev-wrapper (it preloads the library that redirects /dev, /sys and uevents), so it
# is registered as one ctest entry rather than through test discovery.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
  if(UMOCKDEV_FOUND AND UMOCKDEV_WRAPPER)
    add_executable(umockdev_hid ${CMAKE_CURRENT_SOURCE_DIR}/umockdev_hid.cpp)
    target_compile_options(umockdev_hid PRIVATE ${PLOVANT03_WARNINGS})
    target_link_libraries(umockdev_hid PRIVATE plovant03_static PkgConfig::UMOCKDEV GTest::gtest
                          GTest::gtest_main)
    add_test(NAME umockdev_hid COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:umockdev_hid>)
    set_tests_properties(umockdev_hid PROPERTIES TIMEOUT 120 LABELS "umockdev")
    if(PLOVANT03_SANITIZE MATCHES "address")
      # The preloaded library comes before the sanitizer runtime; that order is fine here.
      set_tests_properties(umockdev_hid PROPERTIES ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
    endif()
  else()
    message(STATUS "umockdev-1.0 or umockdev-wrapper not found: the umockdev HID test is not built")
  endif()
endif()
