#include <gtest/gtest.h>

#include "support/hid_scenario.h"

using namespace hid_scenario;

TEST(Smoke, Corded) {
    Scenario s;
    s.Start();
    const sim::Bytes file = sim::MakeFirmwareFile(1, "v1", 3000);
    EXPECT_EQ(s.Flash(file), CUR_SUCCESS);
    for (auto& l : s.LogLines()) printf("%s", l.c_str());
    ASSERT_EQ(s.Stored().size(), 1u);
    EXPECT_EQ(s.Stored()[0].bytes, file);
    s.ExpectCleanEnd();
}
