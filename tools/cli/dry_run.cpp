/*
 * Judges, for each probed port, whether a firmware file can go into the scanner found there, and
 * shows the verdicts as a table and as JSON. DryRun probes all ports first, turns each result into
 * a Plan, emits the plan's JSON as an event, then prints the table and works out the exit status.
 * The Plan carries the probe's result along, so the output functions need no further access to the
 * port. DryRunSummary works on the JSON fields alone.
 */
#include "dry_run.h"

#include <algorithm>

#include "flash_run.h"
#include "ports.h"
#include "util.h"

namespace cli {

std::string UncheckedRefusal() {
    return "not flashed: the scanner does not acknowledge COMPID?, so its compatible id is unknown and the "
           "file's fit cannot be checked (--force flashes it unchecked)";
}

// The file check's result and verdict are taken over as they are, with one exception: an image
// selected without a compatible id (selectedFor 0) is refused unless force is set. Without force
// such a plan ends with fits false and CUR_NOT_SUPPORTED; with force it fits, but unchecked stays
// true so that the output can still warn.
Plan MakePlan(const ProbedPort& p, const std::string& device, const std::vector<uint32_t>& fileIds,
              bool force) {
    Plan plan;
    plan.port = p.port;
    plan.device = device;
    plan.probe = p;
    plan.fileIds = fileIds;
    const Plovant03ScannerIdentity& id = p.identity;
    // Without an answer there are no ids or image to judge. Cancellation keeps its own code; every
    // other cause becomes CUR_FAILURE, with the detail in the reason.
    if (!id.answered) {
        plan.result = p.result == CUR_CANCELLED ? CUR_CANCELLED : CUR_FAILURE;
        plan.reason = "no scanner answered: " + p.reason;
        return plan;
    }
    // Negative ids are left out; cast to uint32_t, -1 would be listed as 4294967295. Two equal ids
    // are both listed.
    if (id.compatId >= 0) plan.deviceIds.push_back(static_cast<uint32_t>(id.compatId));
    if (id.scannerCompatId >= 0) plan.deviceIds.push_back(static_cast<uint32_t>(id.scannerCompatId));
    plan.result = id.fileResult;
    plan.reason = FileVerdict(id);
    if (id.fileResult == CUR_SUCCESS) {
        plan.image = id.selectedImage;
        plan.unchecked = id.selectedFor == 0;
        // Unchecked, the image goes into the device the port reaches.
        plan.target = id.selectedFor == 20 ? "scanner" : "device";
        plan.fits = !plan.unchecked || force;
        if (plan.unchecked && !force) {
            plan.result = CUR_NOT_SUPPORTED;
            plan.reason = UncheckedRefusal();
        }
    }
    return plan;
}

namespace {

// Joins the ids without spaces, so {1, 100} gives "1,100"; an empty list gives "-" to keep the
// column filled.
std::string Ids(const std::vector<uint32_t>& ids) {
    if (ids.empty()) return "-";
    std::string s;
    for (size_t i = 0; i < ids.size(); ++i)
        s += (i ? "," : "") + std::to_string(ids[i]);
    return s;
}

} // namespace

void PrintPlans(std::FILE* out, const std::vector<Plan>& plans) {
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "DEVICE", "FITS", "IMAGE", "TARGET", "DEVICE IDS", "FILE IDS", "NOTE"}};
    for (const Plan& p : plans) {
        // The DEVICE column is built from the probe's identity, not from Plan::device, which
        // appears only in the JSON.
        const Plovant03ScannerIdentity& id = p.probe.identity;
        std::string device = "-";
        if (id.answered)
            device =
                std::string(id.productName[0] ? id.productName : "(no name)") + ", " + DeviceKindText(id);
        // The warning comes before the reason, so a refused unchecked plan shows "no" with this
        // warning; the refusal's text is in the JSON.
        std::string note = p.unchecked ? "WARNING: compatibility unchecked (COMPID? not acknowledged)"
                                       : (p.fits ? std::string() : p.reason);
        rows.push_back({p.port, device, p.fits ? "yes" : "no", p.image >= 0 ? std::to_string(p.image) : "-",
                        p.target.empty() ? "-" : p.target, Ids(p.deviceIds), Ids(p.fileIds), note});
    }
    // The header row is always present, so rows[0] exists even without plans, and each row has as
    // many cells as it.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    std::string text;
    for (const auto& r : rows) {
        std::string line;
        // Pads each cell but the last to its column's width plus two: in a column 12 wide, "PORT"
        // is followed by 12 - 4 + 2 = 10 spaces. An empty note leaves the padding before it at the
        // end, which the next loop strips.
        for (size_t i = 0; i < r.size(); ++i)
            line += r[i] + (i + 1 < r.size() ? std::string(width[i] - r[i].size() + 2, ' ') : "");
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        text += line + "\n";
    }
    Say(out, "%s", text.c_str());
}

Json PlanJson(const Plan& p) {
    const Plovant03ScannerIdentity& id = p.probe.identity;
    Json j;
    j["port"] = p.port;
    j["device"] = p.device;
    j["fits"] = p.fits;
    j["result"] = p.result;
    j["name"] = ResultName(p.result);
    j["reason"] = p.reason;
    j["image"] = p.image >= 0 ? Json(p.image) : Json(nullptr);
    j["target"] = p.target.empty() ? Json(nullptr) : Json(p.target);
    j["device_ids"] = p.deviceIds;
    j["file_ids"] = p.fileIds;
    j["unchecked"] = p.unchecked;
    j["interface"] = InterfaceName(p.probe.interfaceType);
    j["product"] = id.productName[0] ? Json(std::string(id.productName)) : Json(nullptr);
    j["answered"] = id.answered != 0;
    return j;
}

// Without a firmware file there is no fit to judge, so "fits", "result" and "reason" tell only
// whether a scanner answered.
Json ProbePlanJson(const Plan& plan, const std::string& firmware) {
    Json j = PlanJson(plan);
    if (firmware.empty()) {
        const bool answered = plan.probe.identity.answered != 0;
        j["fits"] = answered;
        j["result"] = answered ? CUR_SUCCESS : plan.result;
        j["name"] = ResultName(j["result"].get<int32_t>());
        j["reason"] = answered ? std::string() : plan.reason;
    }
    const Json identity = IdentityJson(plan.probe, firmware);
    // The plan's values win where both have a key. The identity's own result would be lost that
    // way, so it is kept as "identify_result".
    for (auto it = identity.begin(); it != identity.end(); ++it) {
        if (it.key() == "result")
            j["identify_result"] = it.value();
        else if (!j.contains(it.key()))
            j[it.key()] = it.value();
    }
    return j;
}

// Plans, fields and results are filled in step with the probed ports. The devices and skipReasons
// lists may be shorter than the ports: a missing device is looked up, a missing skip reason leaves
// the probe's own.
DryRunOutcome DryRun(const std::vector<CandidatePort>& ports, const std::vector<std::string>& devices,
                     const std::vector<std::string>& skipReasons, uint32_t baud, const std::string& firmware,
                     bool force, EventStream& events, std::FILE* out) {
    DryRunOutcome o;
    const std::vector<ProbedPort> probed = ProbePorts(ports, baud, firmware);
    const std::vector<uint32_t> fileIds = FileCompatIds(firmware);
    std::vector<int32_t> results;
    for (size_t i = 0; i < probed.size(); ++i) {
        ProbedPort p = probed[i];
        // A skip reason explains silence only; a scanner that answered keeps the probe's reason.
        if (i < skipReasons.size() && !skipReasons[i].empty() && !p.identity.answered)
            p.reason = skipReasons[i];
        o.plans.push_back(MakePlan(p, i < devices.size() ? devices[i] : RealDevice(p.port), fileIds, force));
        o.fields.push_back(ProbePlanJson(o.plans.back(), firmware));
        events.Emit("plan", o.fields.back());
        results.push_back(o.plans.back().fits ? CUR_SUCCESS : o.plans.back().result);
    }
    Say(out, "What a flash of %s would do (nothing was sent beyond the identification):\n", firmware.c_str());
    PrintPlans(out, o.plans);
    // A cancelled probe decides the status whatever the single results say.
    o.status = ProbeCancelled() ? CUR_CANCELLED : RunStatus(results);
    return o;
}

Json DryRunSummary(const Json& file, const std::vector<std::string>& ports, const std::vector<Json>& fields,
                   int32_t status, bool dryRun) {
    Json list = Json::array();
    std::vector<std::string> failed;
    for (size_t i = 0; i < fields.size(); ++i) {
        list.push_back(fields[i]);
        // The caller's port name is preferred to the one in the fields. at() throws on a missing
        // key, so each entry must have "fits", and "port" too where ports is shorter than fields.
        if (!fields[i].at("fits").get<bool>())
            failed.push_back(i < ports.size() ? ports[i] : fields[i].at("port").get<std::string>());
    }
    return {{"file", file},
            {"dry_run", dryRun},
            {"devices", list},
            {"failed", failed},
            {"retry_command", PortArguments(failed)},
            {"exit", status}};
}

} // namespace cli
