// Writes the sample firmware file the README's examples and the command's tests use.
#include <cstdio>

#include "models/mocf_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plovant03_make_sample OUTPUT.moc\n");
        return 2;
    }
    sim::MocfFile file;
    file.compatIds = {1, 100};
    file.AddFirmware(sim::kRecFirmwareAlt, "BT1.00.07", sim::PatternBytes(4096, 7));
    file.AddFirmware(sim::kRecFirmware, "SAMPLE-1.43.0", sim::PatternBytes(64 * 1024, 3));
    if (!sim::WriteBytesToFile(argv[1], file.Build())) {
        std::fprintf(stderr, "plovant03_make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
