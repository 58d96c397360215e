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
    int32_t image = -1; // the image that would go; -1 none
    std::string target; // "device", "scanner" or empty
    std::vector<uint32_t> deviceIds, fileIds;
    bool unchecked = false; // the device does not acknowledge COMPID?: the fit cannot be checked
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

// A plan event's fields with the port's identity (IdentityJson's fields besides those a plan
// has; the identification's own result as "identify_result"). Without a firmware file the plan
// tells only whether a scanner answered: "fits" is whether one did.
Json ProbePlanJson(const Plan& plan, const std::string& firmware);

struct DryRunOutcome {
    std::vector<Plan> plans;
    std::vector<Json> fields; // each plan's event fields
    int32_t status = 0;       // 0 only when every port fits
};

// The dry run of flash --dry-run and list --probe FILE: identifies every port at once (nothing
// sent beyond the identification), plans the flash of firmware on each, writes each plan event
// and the table on out. devices: each port's real path; skipReasons (may be shorter): why a port
// that does not answer was not expected to.
DryRunOutcome DryRun(const std::vector<CandidatePort>& ports, const std::vector<std::string>& devices,
                     const std::vector<std::string>& skipReasons, uint32_t baud, const std::string& firmware,
                     bool force, EventStream& events, std::FILE* out);

// The summary of a dry run: each plan's fields, the ports that do not fit and their paste-back form.
Json DryRunSummary(const Json& file, const std::vector<std::string>& ports, const std::vector<Json>& fields,
                   int32_t status, bool dryRun = true);

} // namespace cli
