// Replies of a device to the gate's commands, and firmware files that list given ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/mocf_builder.h"
#include "support/scripted_serial_platform.h"

namespace testsupport {

// The notice as the user must see it, word for word (it ends in a blank and a line feed).
inline const std::wstring kNoticeText =
    L"Zorvanic recommends that customers update/upgrade to the latest then-current release version of "
    L"the software offerings whenever they are made publicly available in order to receive the latest "
    L"security patches for known vulnerabilities. Any download of, installation of, or access to any "
    L"older versions of the software offerings or any downgrading from the then-current version of our "
    L"software offerings by you shall be at your own risk. \n";

inline std::string Frame(const std::string& text) {
    return Bytes({0x16, 'M', 0x0D}) + text;
}
inline const std::string kCompid = Frame("COMPID?.");
inline const std::string kScannerQuery = Frame(":*:COMPID?.");
inline const std::string kLinkSetting = Frame(":*:BT_ACM1.");
inline const std::string kAckEnd = Bytes({0x06}) + ".";
inline std::string Answer(uint32_t id) {
    return "COMPID" + std::to_string(id) + kAckEnd;
}

inline sim::Bytes FirmwareFor(const std::vector<uint32_t>& ids, uint32_t seed = 1) {
    sim::MocfFile f;
    f.compatIds = ids;
    f.AddFirmware(sim::kRecFirmware, "1.0", sim::PatternBytes(64, seed));
    return f.Build();
}

} // namespace testsupport
