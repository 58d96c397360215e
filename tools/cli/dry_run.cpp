#include "dry_run.h"

#include <algorithm>

#include "flash_run.h"
#include "util.h"

namespace cli {

std::string UncheckedRefusal() {
    return "not flashed: the scanner does not acknowledge COMPID?, so its compatible id is unknown and the "
           "file's fit cannot be checked (--force flashes it unchecked)";
}

Plan MakePlan(const ProbedPort& p, const std::string& device, const std::vector<uint32_t>& fileIds, bool force) {
    Plan plan;
    plan.port = p.port;
    plan.device = device;
    plan.probe = p;
    plan.fileIds = fileIds;
    const Plovant03ScannerIdentity& id = p.identity;
    if (!id.answered) {
        plan.result = p.result == CUR_CANCELLED ? CUR_CANCELLED : CUR_FAILURE;
        plan.reason = "no scanner answered: " + p.reason;
        return plan;
    }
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
        const Plovant03ScannerIdentity& id = p.probe.identity;
        std::string device = "-";
        if (id.answered) device = std::string(id.productName[0] ? id.productName : "(no name)") + ", " + DeviceKindText(id);
        std::string note = p.unchecked ? "WARNING: compatibility unchecked (COMPID? not acknowledged)"
                                       : (p.fits ? std::string() : p.reason);
        rows.push_back({p.port, device, p.fits ? "yes" : "no", p.image >= 0 ? std::to_string(p.image) : "-",
                        p.target.empty() ? "-" : p.target, Ids(p.deviceIds), Ids(p.fileIds), note});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    std::string text;
    for (const auto& r : rows) {
        std::string line;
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

} // namespace cli
