// simulate serves a scanner on a pseudo-terminal to other programs: Windows has none.
#include "commands.h"

namespace cli {

Command* MakeSimulateCommand() {
    return nullptr;
}

} // namespace cli
