// Whether the user may open a device node, and what to do when not.
#pragma once

#include <string>

namespace cli {

enum class NodeKind { Serial, Hid };

// "" when the node can be opened for reading and writing by this user; otherwise why not and
// the fix, as one sentence without the node's name (for example the group to join, or the
// udev rule to install).
std::string AccessProblem(const std::string& node, NodeKind kind);

} // namespace cli
