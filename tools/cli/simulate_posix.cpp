// plovant03 simulate: a serial scanner on a pseudo-terminal, behind a stable link, until stopped.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "pty/pty_host.h"
#include "scanner_report.h"
#include "scenario.h"
#include "signals.h"
#include "util.h"

namespace cli {
namespace {

// The longest gap between two looks at the report; a signal ends the wait sooner because poll
// watches its descriptor.
constexpr int kPollMs = 50;

// The link may replace an old link, never a file or a directory.
bool LinkPathUsable(const std::string& path, std::string* error) {
    struct stat st {};
    // lstat looks at the link itself: an old link whose pseudo-terminal is gone still counts as a
    // link, and one that leads to a live device is not judged by that device's type, as it would
    // be with stat.
    if (lstat(path.c_str(), &st) != 0) {
        // A missing path is the normal case of a free name; other errors, such as a directory that
        // may not be searched, are reported.
        if (errno == ENOENT) return true;
        *error = "cannot use the link path '" + path + "': " + std::strerror(errno) + ".";
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        *error = "'" + path +
                 "' exists and is not a link; choose a path that is free (for example /tmp/ttyScanner0).";
        return false;
    }
    return true;
}

// Builds the device part of the start message. Product 1950g with flash type 3, id 1, no linked
// scanners and a 2000 ms reboot on usb-serial gives "corded scanner 1950g (flash type 3,
// compatible id 1), usb-serial, reboot 2000 ms"; each linked scanner adds its part before the
// closing parenthesis.
std::string Describe(const sim::ScannerConfig& c, const std::string& interfaceName) {
    std::string s = c.kind == sim::DeviceKind::CordlessBase ? "cordless base " : "corded scanner ";
    s += c.productName + " (flash type " + std::to_string(c.flashType) + ", compatible id " +
         std::to_string(c.compatId);
    for (const auto& l : c.linked)
        s += "; linked " + l.productName + " with compatible id " + std::to_string(l.compatId);
    s += "), " + interfaceName + ", reboot " + std::to_string(c.rebootDelayMs) + " ms";
    return s;
}

struct SimulateCommand : Command {
    std::string link;
    std::string interfaceName = "usb-serial";
    std::string scenarioFile;

    // The options are bound to the members by reference and filled while the command line is
    // parsed, so this object has to outlive the parse, and Run may read them only afterwards.
    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("simulate", "Run a simulated serial scanner on a pseudo-terminal");
        app->add_option("--link", link,
                        "Path of the port to create: a link to the pseudo-terminal (e.g. /tmp/ttyScanner0)")
            ->required();
        app->add_option("--interface", interfaceName, "How the scanner looks attached: usb-serial or rs232")
            ->capture_default_str()
            ->check(CLI::IsMember({"rs232", "usb-serial"}));
        app->add_option("--scenario", scenarioFile, "JSON file naming the device, its timing and its faults");
        app->footer(
            "Prints what the scanner receives and does (commands, replies, blocks, the stored image\n"
            "with its size and SHA-1, reboots) and who holds the port open at which line settings, until\n"
            "Ctrl-C or SIGTERM. A usb-serial scanner takes its port away while it reboots, as a USB\n"
            "virtual COM port does; an rs232 one keeps it.\n\n"
            "Scenario file (every key optional):\n"
            "  {\"kind\": \"corded\", \"flashType\": 3, \"productName\": \"1950g\", \"compatId\": 1,\n"
            "   \"linked\": [], \"rebootDelayMs\": 2000, \"storeDelayMs\": 1000, \"relinkDelayMs\": 8000,\n"
            "   \"replyDelayMs\": 5, \"lineBaud\": 0, \"baudAfterReboot\": 115200,\n"
            "   \"faults\": {\"nakBlocks\": [3], \"storage\": \"nak\", \"noAckCompid\": false, ...}}\n"
            "  kind: corded or base (a base takes \"linked\": [{\"compatId\": 2, \"productName\": ...}]);\n"
            "  lineBaud paces the line like a real wire; baudAfterReboot is the device's own speed\n"
            "  (8N1) once it has rebooted, which flash --baud must match; faults: nakBlocks, nakTimes,\n"
            "  silentBlocks, "
            "  escAtBlock, silentCommands, storage (ack, nak, silent), noReady, escInsteadOfReady,\n"
            "  nakHeader, escAtAnnouncement, escAtHeader, nakFirstEot, silentEot, noAckCompid,\n"
            "  pinfoRefused, silentPinfo, qorbBefore, qorbAfter, nakAfterTransfer, neverReturns,\n"
            "  newNameAfterReboot, noBtAcm1Ack.\n\n"
            "Examples:\n"
            "  plovant03 simulate --link /tmp/ttyScanner0\n"
            "  plovant03 simulate --link /tmp/ttyScanner0 --interface rs232 --scenario base.json\n"
            "  (then, in another terminal)\n"
            "  plovant03 flash --port /tmp/ttyScanner0 --interface usb-serial firmware.moc\n\n"
            "Exit status: 0 when stopped; 1 when the scanner cannot be set up (a bad scenario, a link\n"
            "path that is taken); 64 a wrong command line.");
    }

    // Sets up in the order scenario, link path, signals, host; a failure at one step prints a
    // message and returns 1 before the next begins. After that it loops until a signal is taken,
    // which is the normal end and returns 0.
    int Run() override {
        Scenario scenario;
        std::string error;
        if (!scenarioFile.empty() && !LoadScenario(scenarioFile, &scenario, &error)) {
            Say(stderr, "plovant03: %s\n", error.c_str());
            return 1;
        }
        if (!LinkPathUsable(link, &error)) {
            Say(stderr, "plovant03: %s\n", error.c_str());
            return 1;
        }
        SignalEvents signals; // before the host's thread starts
        if (!signals.Ok()) {
            Say(stderr, "plovant03: cannot watch for Ctrl-C: %s.\n", std::strerror(errno));
            return 1;
        }
        sim::PtyHostOptions options;
        options.linkPath = link;
        // The IsMember check in Register admits just two values, so whatever is not rs232 here is
        // usb-serial.
        options.kind = interfaceName == "rs232" ? sim::PtyPortKind::Rs232 : sim::PtyPortKind::UsbVirtual;
        options.baud = scenario.lineBaud;
        // Declared after signals and before report, so on return the report, which was given this
        // host, is destroyed first and the signal descriptor last.
        sim::PtyHost host(scenario.config, options);
        if (!host.Start(&error)) {
            Say(stderr, "plovant03: cannot start the simulated scanner at '%s': %s.\n", link.c_str(),
                error.c_str());
            return 1;
        }
        Say(stdout, "Simulated %s.\n", Describe(scenario.config, interfaceName).c_str());
        Say(stdout, "Port %s -> %s. Stop with Ctrl-C.\n", host.PortName().c_str(), host.SlavePath().c_str());
        ScannerReport report(host, stdout);
        int stopSignal = 0;
        while (!stopSignal) {
            pollfd fd{signals.Fd(), POLLIN, 0};
            // The result is not needed: when the wait times out with nothing pending, Take returns
            // 0 and the loop still polls the report.
            poll(&fd, 1, kPollMs);
            stopSignal = signals.Take();
            report.Poll();
        }
        // One more look while the host still runs, for events since the loop's last poll; the
        // summary waits until the host has stopped.
        report.Poll();
        host.Stop();
        report.Summary();
        Say(stdout, "Stopped (%s); the link %s is removed.\n", stopSignal == SIGTERM ? "SIGTERM" : "SIGINT",
            link.c_str());
        return 0;
    }
};

} // namespace

// The object is created with new and handed over; nothing here keeps or deletes it.
Command* MakeSimulateCommand() {
    return new SimulateCommand();
}

} // namespace cli
