// Names for the files a test writes in the shared temporary directory. The same test may run in
// several processes at once (ctest -j, a second build tree, copies run side by side), so every
// name carries a tag of its own process.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>

namespace testsupport {

// "<pid>_<random>_": unique to this process among those running now and those run before.
inline const std::string& ProcessTag() {
    static const std::string tag = [] {
        std::random_device seed;
        return std::to_string(getpid()) + "_" + std::to_string(seed()) + "_";
    }();
    return tag;
}

// A path in the temporary directory that no other process uses: the directory, the tag, the name.
inline std::string UniqueTempPath(const std::string& name) {
    return ::testing::TempDir() + ProcessTag() + name;
}

} // namespace testsupport
