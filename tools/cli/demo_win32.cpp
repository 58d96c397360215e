// plovant03 demo on Windows: a sample firmware file flashed into a simulated scanner in this
// process. There being no pseudo-terminals, the scanner sits behind the simulated platform (its
// own COM port, its own clock), which the library uses for the time of the flash.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "demo_options.h"
#include "flash_run.h"
#include "models/mocf_builder.h"
#include "platform/sim_platform.h"
#include "signals.h"
#include "util.h"

namespace cli {
namespace {

// Wide, as the simulated platform is given it; the flash request and the messages take it through
// Narrow. The attached port, the request and the lookup after the reboot must all use this one
// name.
const wchar_t kDemoPort[] = L"COM9";

// The parser writes straight into the inherited option fields, so the object registered must be
// the one that is run.
struct DemoCommand : Command, DemoOptions {

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("demo", "Flash a sample firmware file into a simulated scanner");
        RegisterDemoOptions(*app, *this);
        app->footer(
            "Builds a sample firmware file, starts a simulated scanner in this process (on a COM port\n"
            "of its own that only this process sees, on a simulated clock), flashes the file through\n"
            "the library as `plovant03 flash --yes` does, and tells what the scanner received and\n"
            "whether it holds exactly the image. Needs no hardware.\n\n"
            "Examples:\n"
            "  plovant03 demo\n"
            "  plovant03 demo --interface rs232 --log demo.log --log-level 3\n\n"
            "Exit status: the flash's result code (0 when the scanner holds exactly the image; 1 also\n"
            "when it holds something else).");
    }

    // Takes the same steps as the POSIX demo, but there is no host to start or stop: the scanner
    // and the platform are local objects, and the model is read directly once the flash has
    // returned.
    int Run() override {
        SignalEvents blockSignals; // before the scanner's thread starts: Ctrl-C goes to the flash
        std::error_code ec;
        // The process id keeps demos that run at the same time in separate directories.
        const std::filesystem::path dirPath = std::filesystem::temp_directory_path(ec) /
                                              ("plovant03-demo-" + std::to_string(GetCurrentProcessId()));
        // create_directories returns false without setting ec when the directory is already there,
        // hence the second message. A directory left under the same process id, for instance by
        // --keep, thus stops the demo instead of being reused. If the temporary path itself fails,
        // ec is set and nothing is created.
        if (ec || !std::filesystem::create_directories(dirPath, ec)) {
            Say(stderr, "plovant03: cannot make a directory for the demo: %s.\n",
                ec ? ec.message().c_str() : "it exists already");
            return CUR_FAILURE;
        }
        const std::string dir = dirPath.string();
        const std::string firmwarePath = (dirPath / "sample.moc").string();

        sim::MocfFile file;
        file.compatIds = {kDemoCompatId, 100};
        file.AddFirmware(sim::kRecFirmware, "DEMO-1.43.0", sim::PatternBytes(kDemoImageBytes, 5));
        // Kept in memory after writing, as the reference that the stored image is compared with
        // once the flash is over.
        const sim::Bytes firmware = file.Build();
        if (!sim::WriteBytesToFile(firmwarePath, firmware)) {
            Say(stderr, "plovant03: cannot write the sample firmware file %s.\n", firmwarePath.c_str());
            std::filesystem::remove(dirPath, ec);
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
        // Decides the kind of the simulated port; the request below derives its interface type
        // from the same option, so both sides match.
        const bool rs232 = interfaceName == "rs232";
        sim::SerialOptions options;
        options.kind = rs232 ? sim::SerialKind::Rs232 : sim::SerialKind::UsbVirtual;
        // A USB virtual COM port comes back under its own name after the reboot.
        options.namesAfterReboot = {kDemoPort, kDemoPort, kDemoPort};
        // Declared before the platform it is attached to, so it is destroyed after it. It also
        // outlives the flash, which lets its model be read afterwards.
        sim::SerialScanner scanner(config);
        sim::SimPlatform world;
        world.AttachSerial(kDemoPort, scanner, options);
        Say(stdout, "Simulated scanner: corded 1950g (compatible id %u) on %s (%s).\n\n", kDemoCompatId,
            Narrow(kDemoPort).c_str(), rs232 ? "RS-232" : "USB serial");

        FlashRequest request;
        request.port = Narrow(kDemoPort);
        request.interfaceType = InterfaceFromName(interfaceName);
        request.yes = true;
        request.logFile = logFile;
        request.logLevel = logLevel;
        request.firmware = firmwarePath;
        // Looks the name up when called, starting from the original port. The reference to world
        // holds because world lives until Run returns.
        request.portAfterReboot = [&world] { return Narrow(world.CurrentPortName(kDemoPort)); };
        int32_t rc;
        {
            // The simulated platform is in force only inside this block. RunFlash has to run
            // within it, or the library would look for COM9 on the real system; the reporting and
            // cleaning up after it use the real one again.
            sim::ScopedPlatform use(world);
            rc = RunFlash(request);
        }

        std::string commands, traceText;
        size_t blocks = 0, stored = 0;
        bool identical = false;
        uint32_t reboots = 0;
        std::vector<std::string> errors;
        {
            const sim::ScannerModel& m = scanner.Model();
            for (const auto& c : m.Commands())
                commands += (commands.empty() ? "" : ", ") + c;
            blocks = m.Blocks().size();
            // Guards back() on an empty list. The last stored image is the one judged; if there is
            // none, stored stays 0, which prints as "none", and identical stays false.
            if (!m.Images().empty()) {
                stored = m.Images().back().bytes.size();
                identical = m.Images().back().bytes == firmware;
            }
            reboots = m.Reboots();
            errors = m.Errors();
            if (trace) traceText = m.TraceText();
        }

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

        // A reported success stands only if the stored bytes equal the file. For example,
        // CUR_SUCCESS with no stored image becomes CUR_FAILURE, while a failing code passes
        // through unchanged.
        if (rc == CUR_SUCCESS && !identical) {
            Say(stdout, "The flash reported success, but the scanner does not hold the image.\n");
            rc = CUR_FAILURE;
        }
        if (keep) {
            Say(stdout, "The sample firmware file stays at %s.\n", firmwarePath.c_str());
        } else {
            // The file has to go before its directory, because remove deletes only an empty one.
            // The overloads with ec do not throw for a file that cannot be removed, so the flash's
            // result is still returned.
            std::filesystem::remove(firmwarePath, ec);
            std::filesystem::remove(dirPath, ec);
        }
        return rc;
    }
};

} // namespace

// Returns a new object through a plain pointer. Only one demo source can be linked into a program,
// as the POSIX one defines this function too.
Command* MakeDemoCommand() {
    return new DemoCommand();
}

} // namespace cli
