// plovant03 flash: write a firmware file into a scanner on a serial port or USB HID.
#include "commands.h"
#include "flash_run.h"
#include "identify.h"
#include "list_ports.h"
#include "util.h"

namespace cli {
namespace {

// What else cancels a flash as Ctrl-C does.
#ifdef _WIN32
#define kOtherCancels "Ctrl-Break and closing\nthe console window cancel"
#define kOtherCancelNames "Ctrl-Break, the console closing"
#else
// These are macros because the footer joins them to the literals beside them at compile time,
// which a constant could not do. The newline inside is one of the footer's own line breaks.
#define kOtherCancels "SIGTERM and SIGHUP\ncancel"
#define kOtherCancelNames "SIGTERM, SIGHUP"
#endif

// Register binds the options to the fields of this object, parsing fills them, and Run checks the
// combinations the parser cannot and completes the request for RunFlash. The object must therefore
// stay alive from Register until Run has returned.
struct FlashCommand : Command {
    FlashRequest request;
    std::string interfaceName;

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("flash", "Write a firmware file into a scanner");
        app->add_option("FIRMWARE", request.firmware, "Firmware file (.moc or .mocf)")->required();
        auto* port = app->add_option("--port", request.ports,
                                     std::string(Examples().portHelp) +
                                         "; repeat it to flash several scanners at once");
        port->allow_extra_args(false); // one name per --port, so the firmware after it stays the firmware
        auto* all = app->add_flag("--all", all_, "Flash every scanner that plovant03 list --probe finds");
        // Giving both is refused by the parser; giving neither is caught in Run, since neither
        // option can be marked required by itself.
        port->excludes(all);
        // Not marked required here, because --all learns the interface of each port from the
        // probe. With --all a name given acts as a filter on the ports found.
        app->add_option("--interface", interfaceName,
                        "How the scanners are attached: rs232, usb-serial or hid (with --all: told per port)")
            ->check(CLI::IsMember({"rs232", "usb-serial", "hid"}));
        app->add_flag("--json", request.json,
                      "Write the event stream on standard output: one JSON object per line as things "
                      "happen, then a summary (the rest goes to standard error)");
        app->add_flag("--dry-run", request.dryRun,
                      "Identify every port and print what a flash would do (fits, image, target, compatible "
                      "ids); nothing is sent beyond the identification");
        app->add_flag(
            "--force", request.force,
            "Flash a scanner that does not acknowledge COMPID? (its compatible id unknown), unchecked");
        // The reasons named in this help are of the kind RetryWorthy accepts in flash_report.cpp,
        // so a change to one calls for a look at the other.
        app->add_option("--retry", request.retries,
                        "Flash again, up to N times, the ports that failed for a reason worth another try "
                        "(no answer, a block not acknowledged, not back in time)")
            ->check(CLI::Range(0, 100));
        app->add_flag("-q,--quiet", request.quiet, "Print the result lines only");
        app->add_flag("-v,--verbose", verbose_, "Write the library's log at level 3 on standard error");
        // With --all the same value is also handed to the probe. The default shown in the help is
        // whatever request.baud holds when Register runs.
        app->add_option(
               "--baud", request.baud,
               "Line speed the port is left at after the flash (8N1, DTR and RTS on); the flash itself "
               "runs at 115200")
            ->capture_default_str()
            ->check(CLI::Range(1u, 4000000u));
        app->add_flag("--yes,-y", request.yes, "Answer the notice before the flash with OK, without asking");
        app->add_option("--log", request.logFile,
                        "Write the library's diagnostic log to FILE (- for standard output)");
        app->add_option("--log-level", request.logLevel,
                        "Log level: 0 silent, 1 errors, 2 normal, 3 everything")
            ->capture_default_str()
            ->check(CLI::Range(0, 3));
        app->add_option("--settings", request.settingsFile,
                        "Protocol settings file (NAME:VALUE lines, *.txt)");
        // The text is written by hand: a change to an option, a result code or the cancel handling
        // has to be made here as well. The examples take their port names from Examples(), apart
        // from the --retry one, which is fixed.
        app->footer(
            "The library checks the file, identifies the scanner, checks that the file suits it, asks\n"
            "you to confirm its notice (OK/Cancel; --yes answers OK), sends the image, and follows the\n"
            "scanner through its reboot until it answers again. Ctrl-C cancels cleanly: the port is set\n"
            "back to its line settings and closed; a second Ctrl-C quits at once. " kOtherCancels
            " like Ctrl-C. A Ctrl-C before the notice is answered means Cancel, also with --yes.\n\n"
            "Several --port options (or --all) flash several scanners at once, each by its own flash\n"
            "tool on its own thread: one progress line per scanner, the notice asked once, and a summary\n"
            "table at the end. With --log FILE each scanner logs to FILE with its port's name put in\n"
            "(flash.log -> flash." +
            std::string(Examples().logTag) +
            ".log). A failed flash is told in one line from the library's log.\n\n"
            "Examples:\n"
            "  plovant03 flash --port " +
            Examples().usbSerial +
            " --interface usb-serial firmware.moc\n"
            "  plovant03 flash --port " +
            Examples().rs232 +
            " --interface rs232 --baud 9600 --yes firmware.moc\n"
            "  plovant03 flash --port " +
            Examples().hid +
            " --interface hid --log flash.log --log-level 3 "
            "firmware.moc\n"
            "  plovant03 flash --port " +
            Examples().usbSerial + " --port " + Examples().usbSerial2 +
            " --interface usb-serial --yes "
            "firmware.moc\n"
            "  plovant03 flash --all --yes --json firmware.moc\n"
            "  plovant03 flash --all --dry-run firmware.moc\n"
            "  plovant03 flash --port /dev/ttyUSB0 --port /dev/ttyUSB1 --retry 2 --yes firmware.moc\n\n"
            "A device given twice (by one name twice, or a link and its node) is refused before anything is\n"
            "opened. A scanner that does not acknowledge COMPID? is not flashed (its compatible id is\n"
            "unknown, so the file's fit cannot be checked) unless --force is given.\n\n"
            "Exit status: with several scanners 0 when every flash succeeded, the common result code\n"
            "when all that failed failed alike, else 1. With one scanner the library's result code:\n"
            "0 done; 1 failed; 2 cancelled (Ctrl-C, " kOtherCancelNames "); 3 the firmware file cannot be\n"
            "opened, is not firmware or is truncated; 4 the firmware does not suit the scanner; 9 no\n"
            "scanner linked to the base; 14 cancelled at the notice; 64 a wrong command line.");
    }

    int Run() override {
        if (!all_ && request.ports.empty()) {
            std::fprintf(stderr, "plovant03 flash: --port or --all is required\n");
            return kUsageExit;
        }
        // Checked only without --all: a port named by hand has not been probed, so nothing else
        // tells how its scanner is attached.
        if (!all_ && interfaceName.empty()) {
            std::fprintf(stderr, "plovant03 flash: --interface is required with --port\n");
            return kUsageExit;
        }
        // With --all the name may be empty; the loop over the found ports then tests the name
        // first and does not look at this type.
        request.interfaceType = InterfaceFromName(interfaceName);
        if (verbose_) {
            // -v can go with --log only where that names standard output or standard error by - or
            // stderr. Any file name is refused, because the line below would otherwise replace it
            // without a word.
            if (!request.logFile.empty() && request.logFile != "-" && request.logFile != "stderr") {
                std::fprintf(
                    stderr,
                    "plovant03 flash: -v writes the log on standard error; --log names another place\n");
                return kUsageExit;
            }
            request.logFile = "stderr";
            // -v wins over --log-level: with -v --log-level 1 the level is still 3.
            request.logLevel = 3;
        }
        // The event stream owns standard output: the log goes to standard error.
        if (request.json &&
            (request.logFile == "-" || request.logFile == "stdout" || request.logFile == "/dev/stdout"))
            request.logFile = "stderr";
        if (all_) {
            int32_t code = 0;
            // The file is checked before the probe, so a bad one ends the command with its own
            // code while no port has been touched yet.
            if (!CheckFirmware(request.firmware, &code)) return code;
            // With --json standard output belongs to the events, and with --quiet to the result
            // lines, so what the probe prints goes to standard error in both cases.
            const std::vector<ProbedPort> found =
                ProbeAllPorts(request.baud, request.json || request.quiet ? stderr : stdout);
            // Tested before the list is used, so that a probe cut short does not lead to a flash
            // of just the ports it had reached.
            if (ProbeCancelled()) {
                Say(stderr, "plovant03: cancelled while looking for scanners; nothing was sent.\n");
                return CUR_CANCELLED;
            }
            // A port list shows on which no scanner answered is a row of its own, not flashed.
            bool anyAnswered = false;
            // ports, interfaceTypes and skipReasons are parallel: one index means one port in all
            // three. The filter has to come before the first push, and each port kept must add to
            // all three. An empty reason marks a port that answered.
            for (const ProbedPort& p : found) {
                if (!interfaceName.empty() && p.interfaceType != request.interfaceType) continue;
                // Counted after the filter: with --interface hid, a scanner that answered on a
                // serial port does not count, and the command ends with CUR_NO_DEVICE_FOUND if no
                // HID one did.
                anyAnswered = anyAnswered || p.identity.answered;
                request.ports.push_back(p.port);
                request.interfaceTypes.push_back(p.interfaceType);
                request.skipReasons.push_back(p.identity.answered ? std::string()
                                                                  : "not flashed: " + p.reason);
            }
            // Without this test a list of silent ports alone would go on to RunFlash, with every
            // one of them carrying a skip reason.
            if (!anyAnswered) {
                Say(stderr,
                    "plovant03: no scanner answered on any port (plovant03 list --probe shows them).\n");
                return CUR_NO_DEVICE_FOUND;
            }
        }
        return RunFlash(request);
    }
    bool all_ = false;
    bool verbose_ = false;
};

} // namespace

// Nothing here keeps the pointer, so the new object passes to the caller.
Command* MakeFlashCommand() {
    return new FlashCommand();
}

} // namespace cli
