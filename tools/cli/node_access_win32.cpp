#include "node_access.h"

namespace cli {

// Windows grants every user its COM ports and HID devices; one that another program holds
// open is told by the library's own open.
std::string AccessProblem(const std::string&, NodeKind) {
    return {};
}

} // namespace cli
