// plovant03 demo: a sample firmware file flashed into a simulated scanner in this process.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "commands.h"
#include "demo_options.h"
#include "flash_run.h"
#include "models/mocf_builder.h"
#include "pty/pty_host.h"
#include "signals.h"
#include "util.h"

namespace cli {
namespace {

// At the usual ten bits a byte this carries 11520 bytes a second, so the 16384 sample bytes alone
// would need about 1.4 seconds.
constexpr uint32_t kDemoLineBaud = 115200;

// Inheriting DemoOptions makes the options fields of the command itself. Register binds the parser
// to them and Run reads them, so the same object has to live, unmoved, from Register to the end of
// Run.
struct DemoCommand : Command, DemoOptions {

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("demo", "Flash a sample firmware file into a simulated scanner");
        RegisterDemoOptions(*app, *this);
        app->footer(
            "Builds a sample firmware file, starts a simulated scanner on a pseudo-terminal in this\n"
            "process, flashes the file through the library as `plovant03 flash --yes` does, and tells\n"
            "what the scanner received and whether it holds exactly the image. Needs no hardware.\n\n"
            "Examples:\n"
            "  plovant03 demo\n"
            "  plovant03 demo --interface rs232 --log demo.log --log-level 3\n\n"
            "Exit status: the flash's result code (0 when the scanner holds exactly the image; 1 also\n"
            "when it holds something else).");
    }

    // Works in a fixed order: write the sample file, start the scanner, flash, copy out what the
    // model saw, stop the scanner, report, clean up. Each early return removes what was made
    // before it and gives CUR_FAILURE; after the flash its own code is returned, unless the
    // comparison below overrules a success.
    int Run() override {
        SignalEvents blockSignals; // before the scanner's thread starts: Ctrl-C goes to the flash
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dirTemplate[] = "/tmp/plovant03-demo-XXXXXX";
        if (!mkdtemp(dirTemplate)) {
            Say(stderr, "plovant03: cannot make a directory for the demo: %s.\n", std::strerror(errno));
            return CUR_FAILURE;
        }
        const std::string dir = dirTemplate;
        const std::string firmwarePath = dir + "/sample.moc";
        const std::string linkPath = dir + "/ttyScanner0";

        sim::MocfFile file;
        file.compatIds = {kDemoCompatId, 100};
        file.AddFirmware(sim::kRecFirmware, "DEMO-1.43.0", sim::PatternBytes(kDemoImageBytes, 5));
        // These bytes serve twice: they are written to the file that is flashed, and they are
        // later compared with what the scanner stored. The comparison therefore covers the whole
        // built file, not just the 16384 pattern bytes.
        const sim::Bytes firmware = file.Build();
        if (!sim::WriteBytesToFile(firmwarePath, firmware)) {
            Say(stderr, "plovant03: cannot write the sample firmware file %s.\n", firmwarePath.c_str());
            rmdir(dir.c_str());
            return CUR_FAILURE;
        }
        Say(stdout, "Sample firmware file: %s (%zu bytes; version DEMO-1.43.0; compatible ids %u, 100).\n",
            firmwarePath.c_str(), firmware.size(), kDemoCompatId);

        sim::ScannerConfig config;
        config.productName = "1950g";
        config.compatId = kDemoCompatId;
        config.flashType = 3;
        config.storeDelayMs = 200;
        config.rebootDelayMs = 300;
        config.ownLine = sim::LineSettings{115200, 8, 0, 0}; // the flash command's default --baud
        sim::PtyHostOptions options;
        options.linkPath = linkPath;
        options.baud = kDemoLineBaud; // a wire's pace, so that the transfer can be watched
        // The interface name sets both ends, the simulated port here and the request's interface
        // type below, and the two have to agree.
        const bool rs232 = interfaceName == "rs232";
        options.kind = rs232 ? sim::PtyPortKind::Rs232 : sim::PtyPortKind::UsbVirtual;
        sim::PtyHost host(config, options);
        std::string error;
        if (!host.Start(&error)) {
            Say(stderr, "plovant03: cannot start the simulated scanner: %s.\n", error.c_str());
            // The file goes first, since rmdir removes only an empty directory.
            unlink(firmwarePath.c_str());
            rmdir(dir.c_str());
            return CUR_FAILURE;
        }
        Say(stdout, "Simulated scanner: corded 1950g (compatible id %u) on %s (%s).\n\n", kDemoCompatId,
            linkPath.c_str(), rs232 ? "RS-232" : "USB serial");

        FlashRequest request;
        request.port = linkPath;
        request.interfaceType = InterfaceFromName(interfaceName);
        request.yes = true;
        request.logFile = logFile;
        request.logLevel = logLevel;
        request.firmware = firmwarePath;
        // Asks the host at the time of the call, as the name may have changed by then. The lambda
        // holds a reference to the local host, so it must not be called after Run returns.
        request.portAfterReboot = [&host] { return host.PortName(); };
        int32_t rc = RunFlash(request);

        std::string commands, traceText;
        size_t blocks = 0, stored = 0;
        bool identical = false;
        uint32_t reboots = 0;
        std::vector<std::string> errors;
        // Everything the report needs is copied into locals here, because the model is reached
        // through this callback and the host is stopped before anything is printed.
        host.With([&](sim::SerialScanner& s) {
            const sim::ScannerModel& m = s.Model();
            for (const auto& c : m.Commands())
                commands += (commands.empty() ? "" : ", ") + c;
            blocks = m.Blocks().size();
            // back() needs a non-empty list. With several stored images the last one counts; with
            // none, stored stays 0 and identical stays false.
            if (!m.Images().empty()) {
                stored = m.Images().back().bytes.size();
                identical = m.Images().back().bytes == firmware;
            }
            reboots = m.Reboots();
            errors = m.Errors();
            if (trace) traceText = m.TraceText();
        });
        host.Stop();

        Say(stdout, "\nWhat the scanner received:\n");
        Say(stdout, "  commands: %s\n", commands.empty() ? "none" : commands.c_str());
        Say(stdout, "  data blocks: %zu\n", blocks);
        if (stored)
            Say(stdout, "  stored image: %zu bytes, %s\n", stored,
                identical ? "identical to the firmware file" : "NOT identical to the firmware file");
        else
            Say(stdout, "  stored image: none\n");
        Say(stdout, "  reboots: %u\n", reboots);
        for (const auto& e : errors)
            Say(stdout, "  error: %s\n", e.c_str());
        if (trace) Say(stdout, "\nScanner trace (ms since start):\n%s", traceText.c_str());

        // Only a success is overruled: a flash that returned CUR_SUCCESS while the model holds no
        // image, or other bytes, ends as CUR_FAILURE. A failing code is kept as it is, since it
        // tells more.
        if (rc == CUR_SUCCESS && !identical) {
            Say(stdout, "The flash reported success, but the scanner does not hold the image.\n");
            rc = CUR_FAILURE;
        }
        if (keep) {
            Say(stdout, "The sample firmware file stays at %s.\n", firmwarePath.c_str());
        } else {
            unlink(firmwarePath.c_str());
            rmdir(dir.c_str());
        }
        return rc;
    }
};

} // namespace

// The caller gets a plain pointer to a new object, which can be deleted through Command thanks to
// its virtual destructor. The Windows demo defines the same function, so a program can link only
// one of the two.
Command* MakeDemoCommand() {
    return new DemoCommand();
}

} // namespace cli
