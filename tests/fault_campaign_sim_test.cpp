// The fault campaign over a fixed set of seeds (tests/support/campaign.h): whole flashes with
// faults drawn from each seed, each judged by its result, what the device holds, and its
// virtual running time. A failing run names its seed; PLOVANT03_CAMPAIGN_SEED=N replays that
// one run alone with the library's log, PLOVANT03_CAMPAIGN_RUNS and PLOVANT03_CAMPAIGN_FIRST
// choose another range (bench/run_campaign.sh runs long ones).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/campaign.h"
#include "support/temp_name.h"

namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string Report(const campaign::Plan& plan, const campaign::Outcome& out) {
    std::string text = "PLOVANT03_CAMPAIGN_SEED=" + std::to_string(plan.seed) + " gave result " +
                       std::to_string(out.result) + " after " + std::to_string(out.virtualMs) + " ms\n  " +
                       plan.Describe() + ", allowed:";
    for (int32_t r : out.allowed)
        text += " " + std::to_string(r);
    text += ", bound " + std::to_string(out.boundMs) + " ms, evidence of failure:";
    for (const auto& e : out.evidence)
        text += " [" + e + "]";
    for (const auto& v : out.violations)
        text += "\n  - " + v;
    return text;
}

TEST(FaultCampaign, EveryRunEndsAsItsFaultsAllow) {
    const std::string firmware = testing::TempDir() + "fault_campaign_" + std::to_string(getpid()) + ".moc";
    if (const char* replay = std::getenv("PLOVANT03_CAMPAIGN_SEED"); replay && *replay) {
        const campaign::Plan plan = campaign::Prepare(std::strtoull(replay, nullptr, 10));
        const std::string log = testsupport::UniqueTempPath("fault_campaign_" + std::string(replay) + ".log");
        std::printf("%s\n", plan.Describe().c_str()); // before the run, for one that does not end
        std::fflush(stdout);
        const campaign::Outcome out = campaign::Run(plan, firmware, log);
        std::printf("%s\n  log: %s (the device's trace: %s.device)\n", Report(plan, out).c_str(), log.c_str(),
                    log.c_str());
        EXPECT_TRUE(out.violations.empty());
        std::remove(firmware.c_str());
        return;
    }
    const uint64_t runs = EnvNumber("PLOVANT03_CAMPAIGN_RUNS", 1000);
    const uint64_t first = EnvNumber("PLOVANT03_CAMPAIGN_FIRST", 1);
    campaign::Tally tally;
    campaign::Watchdog watchdog(60);
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        watchdog.Starting(seed);
        const campaign::Plan plan = campaign::Prepare(seed);
        const campaign::Outcome out = campaign::Run(plan, firmware);
        tally.Add(plan, out);
        EXPECT_TRUE(out.violations.empty()) << Report(plan, out);
    }
    std::remove(firmware.c_str());
    std::printf("%s", tally.Text().c_str());
    // The seeds must reach every result a flash can give, or the campaign tests less than it says.
    for (int32_t result : {CUR_SUCCESS, CUR_FAILURE, CUR_CANCELLED, CUR_FILE_ERROR, CUR_NOT_SUPPORTED,
                           CUR_NO_DEVICE_FOUND, CUR_USER_CANCELLED})
        EXPECT_GT(tally.results[result], 0u) << "no run gave result " << result;
    // ... and, over a long range, make each of these faults happen at least once (a knob the
    // library's calls no longer reach is a fault the campaign no longer tries).
    if (runs >= 10000) {
        for (const char* fault :
             {"pinfo-line-end-cr", "pinfo-line-end-lf", "pinfo-line-end-mixed", "rs232-at-flash-line",
              "hid-twin", "hid-other-on-the-path", "port-gone-at-eot-made", "port-gone-while-storing-made",
              "early-cancel", "line-corrupt", "removal-made"})
            EXPECT_GT(tally.faults[fault], 0u) << "no run had " << fault;
    }
}

} // namespace
