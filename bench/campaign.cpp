// The fault campaign at length: runs the seeds FIRST .. FIRST+RUNS-1 of tests/support/campaign.h
// and prints the totals (key=value lines that add up across processes; bench/run_campaign.sh
// runs several and adds them) and, for every run that broke a property, its seed and why.
//   campaign RUNS [FIRST]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/campaign.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RUNS [FIRST]\n", argv[0]);
        return 2;
    }
    const uint64_t runs = std::strtoull(argv[1], nullptr, 10);
    const uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string firmware =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/plovant03_campaign_" + std::to_string(getpid()) + ".moc";
    campaign::Tally tally;
    const auto start = std::chrono::steady_clock::now();
    campaign::Watchdog watchdog(60);
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        watchdog.Starting(seed);
        const campaign::Plan plan = campaign::Prepare(seed);
        const campaign::Outcome out = campaign::Run(plan, firmware);
        tally.Add(plan, out);
        if (!out.violations.empty()) {
            std::printf("violation: PLOVANT03_CAMPAIGN_SEED=%llu result %d after %u ms:",
                        static_cast<unsigned long long>(seed), out.result, out.virtualMs);
            for (const auto& v : out.violations)
                std::printf(" [%s]", v.c_str());
            std::printf(" allowed:");
            for (int32_t r : out.allowed)
                std::printf(" %d", r);
            std::printf(" evidence:");
            for (const auto& e : out.evidence)
                std::printf(" [%s]", e.c_str());
            std::printf("\n");
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(firmware.c_str());
    std::printf("%swall_ms_total=%.0f\n", tally.Text().c_str(), seconds * 1e3);
    return tally.violations ? 1 : 0;
}
