# The layer directions DESIGN.md writes down hold for every include of src/, and the check that
# reads them fails where one does not.
add_test(NAME layers COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers.sh ${PROJECT_SOURCE_DIR})
add_test(NAME layers_check_refuses_an_upward_include COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-check-layers.sh)
set_tests_properties(layers layers_check_refuses_an_upward_include PROPERTIES LABELS unit)
