# Every test ctest lists has a stable name: a parameterised case is named by its suite's
# generator, never by an index or the bytes of its value.
add_test(NAME test_names
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-test-names.sh ${CMAKE_CTEST_COMMAND} ${PROJECT_BINARY_DIR})
set_tests_properties(test_names PROPERTIES LABELS unit)
