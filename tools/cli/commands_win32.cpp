// The commands that run a scanner on a pseudo-terminal have no Windows counterpart.
#include "commands.h"

namespace cli {

Command* MakeSimulateCommand() {
    return nullptr;
}

Command* MakeDemoCommand() {
    return nullptr;
}

} // namespace cli
