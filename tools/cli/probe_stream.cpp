#include "probe_stream.h"

#include "dry_run.h"
#include "flash_run.h"
#include "ports.h"
#include "util.h"

namespace cli {

namespace {

Json FileOrNull(const std::string& firmware) {
    return firmware.empty() ? Json(nullptr) : FileJson(firmware);
}

} // namespace

void EmitIdentityStream(const ProbedPort& p, const std::string& firmware, int32_t status) {
    EventStream events(true);
    const Json file = FileOrNull(firmware);
    const bool checked = !firmware.empty();
    events.Emit("start", {{"file", file}, {"ports", {p.port}}, {"dry_run", checked}});
    // identify tells the library's judgement: a file that would go unchecked fits, with the warning
    // (the flash's guard is the flash's own).
    const Plan plan =
        MakePlan(p, RealDevice(p.port), checked ? FileCompatIds(firmware) : std::vector<uint32_t>(), true);
    const Json fields = ProbePlanJson(plan, firmware);
    events.Emit("plan", fields);
    events.Emit("summary", DryRunSummary(file, {p.port}, {fields}, status, checked));
}

int RunListProbe(const std::vector<Json>& listed, bool probe, const std::string& firmware, uint32_t baud,
                 bool json) {
    EventStream events(json);
    const Json file = FileOrNull(firmware);
    const std::vector<CandidatePort> candidates = probe ? CandidatePorts() : std::vector<CandidatePort>();
    std::vector<std::string> ports, devices;
    for (const CandidatePort& c : candidates) {
        ports.push_back(c.port);
        devices.push_back(RealDevice(c.port));
    }
    events.Emit("start", {{"file", file}, {"ports", ports}, {"dry_run", !firmware.empty()}});
    for (const Json& entry : listed)
        events.Device("port", entry.at("port"), RealDevice(entry.at("port")), entry);
    if (!probe) {
        events.Emit("summary", DryRunSummary(file, {}, {}, 0, false));
        return 0;
    }
    std::FILE* out = json ? stderr : stdout;
    if (!firmware.empty()) {
        if (candidates.empty()) {
            Say(out, "No port to probe: nothing would be flashed.\n");
            events.Emit("summary", DryRunSummary(file, {}, {}, CUR_FAILURE));
            return CUR_FAILURE;
        }
        const DryRunOutcome dry = DryRun(candidates, devices, {}, baud, firmware, false, events, out);
        events.Emit("summary", DryRunSummary(file, ports, dry.fields, dry.status));
        return dry.status;
    }
    const std::vector<ProbedPort> probed = ProbePorts(candidates, baud, "");
    std::vector<Json> fields;
    for (size_t i = 0; i < probed.size(); ++i) {
        fields.push_back(ProbePlanJson(MakePlan(probed[i], devices[i], {}, false), ""));
        events.Emit("plan", fields.back());
    }
    if (!json) PrintProbes(probed);
    events.Emit("summary", DryRunSummary(file, ports, fields, 0, false));
    return 0;
}

} // namespace cli
