/*
 * Gives the demo commands one sample and one set of options, so that they differ only in how the
 * scanner is simulated. RegisterDemoOptions has to run before parsing; the parser then fills the
 * DemoOptions object, which the command reads when it runs.
 */
#pragma once
// What `plovant03 demo` takes and the sample it flashes, the same on every system.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

inline constexpr uint32_t kDemoCompatId = 1;
inline constexpr size_t kDemoImageBytes = 16 * 1024;

struct DemoOptions {
    std::string logFile;
    int32_t logLevel = 2;
    std::string interfaceName = "usb-serial";
    bool keep = false;
    bool trace = false;
};

// The app keeps references to o's fields, so o must stay in place until parsing ends. The initial
// values become the defaults shown in the help.
inline void RegisterDemoOptions(CLI::App& app, DemoOptions& o) {
    app.add_option("--interface", o.interfaceName,
                   "How the simulated scanner is attached: usb-serial or rs232")
        ->capture_default_str()
        ->check(CLI::IsMember({"rs232", "usb-serial"}));
    app.add_option("--log", o.logFile, "Write the library's diagnostic log to FILE (- for standard output)");
    app.add_option("--log-level", o.logLevel, "Log level: 0 silent, 1 errors, 2 normal, 3 everything")
        ->capture_default_str()
        ->check(CLI::Range(0, 3));
    app.add_flag("--trace", o.trace, "Print everything the scanner received and sent");
    app.add_flag("--keep", o.keep, "Keep the sample firmware file (its path is printed)");
}

} // namespace cli
