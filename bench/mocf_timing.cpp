// Times CSha1 over a file's bytes and GetFileVersion of the file, best of several runs.
//   mocf_timing PATH [RUNS]
// Prints "sha1_seconds S" and "getfileversion_seconds S", and checks both results.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mocf_shared/sha1.h"
#include "models/mocf_builder.h"
#include "plovant03/plovant03.h"

namespace {

// Returns the shortest of the timings in seconds, not the mean, because interruptions by other
// work can only lengthen a run. With runs at zero or below, f is never called and the starting
// 1e30 comes back.
template <typename F> double Best(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened and one that is empty both give no bytes, so both end here.
    if (bytes.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }

    uint8_t digest[20];
    CSha1 sha;
    double shaSeconds =
        Best(runs, [&] { sha.Compute(bytes.data(), static_cast<uint32_t>(bytes.size()), digest); });
    // The reference digest is worked out after the timing, so its cost stays out of shaSeconds.
    // Each run overwrites digest, so the last run's is the one compared.
    auto expected = sim::Sha1Digest(bytes);
    if (std::equal(expected.begin(), expected.end(), digest) == false) {
        std::fprintf(stderr, "CSha1 and the reference disagree\n");
        return 1;
    }

    // Each byte becomes one wide character, with no decoding of multibyte text, which suits a
    // plain ASCII path.
    std::string narrow = argv[1];
    std::wstring path(narrow.begin(), narrow.end());
    CFlashTool* tool = CreateFlashTool();
    if (!tool) return 1;
    int32_t result = -1;
    FileVersionInfo info;
    // One tool serves all the runs, so creating and destroying it is not timed. The check below
    // sees the result of the last run.
    double gfvSeconds = Best(runs, [&] { result = tool->GetFileVersion(path.c_str(), &info); });
    DestroyFlashTool(tool);
    if (result != CUR_SUCCESS) {
        std::fprintf(stderr, "GetFileVersion returned %d\n", result);
        return 1;
    }
    std::printf("bytes %zu\nsha1_seconds %.6f\ngetfileversion_seconds %.6f\nsecond_text %s\n", bytes.size(),
                shaSeconds, gfvSeconds, info.secondText);
    return 0;
}
