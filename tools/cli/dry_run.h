// What a flash would do on each port, told before anything is sent beyond the identification:
// the gate's own decision over the replies each scanner gave (flash --dry-run, list --probe
// FILE), and the guard a flash applies where the compatibility would go unchecked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "events.h"
#include "identify.h"

namespace cli {

struct Plan {
    std::string port;
    std::string device; // the real path
    ProbedPort probe;
    bool fits = false;
    int32_t result = -1;
    std::string reason;
    int32_t image = -1;      // the image that would go; -1 none
    std::string target;      // "device", "scanner" or empty
    std::vector<uint32_t> deviceIds, fileIds;
    bool unchecked = false;  // the device does not acknowledge COMPID?: the fit cannot be checked
};

// The sentence of the guard, without its final full stop.
std::string UncheckedRefusal();

// The plan of a probed port. force: a device whose compatible id is unknown is flashed unchecked.
Plan MakePlan(const ProbedPort& probe, const std::string& device, const std::vector<uint32_t>& fileIds,
              bool force);

// The table: port, device, fits, image, target, compatible ids on both sides, note.
void PrintPlans(std::FILE* out, const std::vector<Plan>& plans);
// The fields of a plan event (and of the summary's device object for a dry run).
Json PlanJson(const Plan& plan);

} // namespace cli
