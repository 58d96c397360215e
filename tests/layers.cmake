# The check that reads the layer directions DESIGN.md writes down fails where an include of src/
# does not follow them.
add_test(NAME layers_check_refuses_an_upward_include COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-check-layers.sh)
set_tests_properties(layers_check_refuses_an_upward_include PROPERTIES LABELS unit)
