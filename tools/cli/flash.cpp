// plovant03 flash: write a firmware file into a scanner on a serial port or USB HID.
#include "commands.h"
#include "flash_run.h"
#include "util.h"

namespace cli {
namespace {

struct FlashCommand : Command {
    FlashRequest request;
    std::string interfaceName;

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("flash", "Write a firmware file into a scanner");
        app->add_option("FIRMWARE", request.firmware, "Firmware file (.moc or .mocf)")->required();
        app->add_option("--port", request.port,
                        "Serial port (/dev/ttyUSB0, /dev/ttyS0, ...) or HID device (/dev/hidraw3)")
            ->required();
        app->add_option("--interface", interfaceName, "How the scanner is attached: rs232, usb-serial or hid")
            ->required()
            ->check(CLI::IsMember({"rs232", "usb-serial", "hid"}));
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
        app->footer(
            "The library checks the file, identifies the scanner, checks that the file suits it, asks\n"
            "you to confirm its notice (OK/Cancel; --yes answers OK), sends the image, and follows the\n"
            "scanner through its reboot until it answers again. Ctrl-C cancels cleanly: the port is set\n"
            "back to its line settings and closed; a second Ctrl-C quits at once.\n\n"
            "Examples:\n"
            "  plovant03 flash --port /dev/ttyUSB0 --interface usb-serial firmware.moc\n"
            "  plovant03 flash --port /dev/ttyS0 --interface rs232 --baud 9600 --yes firmware.moc\n"
            "  plovant03 flash --port /dev/hidraw3 --interface hid --log flash.log --log-level 3 "
            "firmware.moc\n\n"
            "Exit status: the library's result code: 0 done; 1 failed; 2 cancelled (Ctrl-C);\n"
            "3 the firmware file cannot be opened; 4 the firmware does not suit the scanner;\n"
            "9 no scanner linked to the base; 14 cancelled at the notice; 64 a wrong command line.");
    }

    int Run() override {
        request.interfaceType = InterfaceFromName(interfaceName);
        return RunFlash(request);
    }
};

} // namespace

Command* MakeFlashCommand() {
    return new FlashCommand();
}

} // namespace cli
