// The inspection of a firmware file as `info` shows it: a table for a person and a JSON
// object. Only what the inspection holds is shown, so the output is bounded like it.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "mocf_shared/MocfInspect.h"

namespace cli {

// Bytes outside printable ASCII as \xNN, up to the first NUL.
std::string Printable(const char* text, size_t n);

nlohmann::ordered_json InspectionJson(const MocfInspection& inspection);
void PrintInspection(std::FILE* out, const MocfInspection& inspection);

} // namespace cli
