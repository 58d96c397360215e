// Writes a valid single-image MOCF file of about the given size (default 64 MiB).
//   make_firmware PATH [MiB]
#include <cstdio>
#include <cstdlib>

#include "models/mocf_builder.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [MiB]\n", argv[0]);
        return 2;
    }
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    size_t total = mib << 20;
    // Everything but the image: the file made around an empty image.
    const size_t overhead = sim::MakeFirmwareFile(0x1234, "BENCH1.0.0", 0).size();
    size_t image = total > overhead ? (total - overhead) & ~size_t(3) : 0;
    sim::Bytes file = sim::MakeFirmwareFile(0x1234, "BENCH1.0.0", image, 7);
    if (!sim::WriteBytesToFile(argv[1], file)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%zu\n", file.size());
    return 0;
}
