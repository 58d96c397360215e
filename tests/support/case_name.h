// Names for the cases of a parameterised suite, taken from each case's own fields, so that a
// case keeps its name from build to build and --gtest_filter and ctest -R can pick it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// The case's `name` field (letters, digits and '_', unique within its suite).
struct CaseName {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

} // namespace testsupport
