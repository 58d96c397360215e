// The event stream of the commands that only ask (identify --json, list --json): a start event,
// a port event for each port listed, a plan event for each port asked, then the summary, in the
// same schema as a flash's stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "events.h"
#include "identify.h"

namespace cli {

// identify --json: the port's identity as a plan event; status is the command's exit status.
void EmitIdentityStream(const ProbedPort& probe, const std::string& firmware, int32_t status);

// list with --json or --probe FILE. listed: a port event's fields for each port list shows;
// probe: ask every candidate port; firmware (with probe): plan its flash on each, as
// flash --dry-run does. Returns the exit status: with firmware, 0 only when every port fits.
int RunListProbe(const std::vector<Json>& listed, bool probe, const std::string& firmware, uint32_t baud,
                 bool json);

} // namespace cli
