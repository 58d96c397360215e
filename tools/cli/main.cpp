// plovant03: flash firmware into barcode scanners from a terminal.
#include <clocale>
#include <cstdio>
#include <memory>
#include <vector>

#include "commands.h"
#include "list_ports.h"
#include "os.h"
#include "util.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Must come before the parse: on Windows it replaces argc and argv with a UTF-8 copy.
    cli::PrepareProcess(&argc, &argv);
    CLI::App app{"plovant03: flash firmware into barcode scanners"};
    // No subcommand is allowed too, so that --version and a bare call get past the parser; two are
    // refused.
    app.require_subcommand(0, 1);
    bool showVersion = false;
    app.add_flag("--version", showVersion, "Print the command's and the library's versions and exit");
    std::vector<std::unique_ptr<cli::Command>> commands;
    // Demo must stay first and simulate last: the footer below tests front() and back() to decide
    // whether to show their examples.
    commands.emplace_back(cli::MakeDemoCommand());
    commands.emplace_back(cli::MakeListCommand());
    commands.emplace_back(cli::MakeInfoCommand());
    commands.emplace_back(cli::MakeFlashCommand());
    commands.emplace_back(cli::MakeIdentifyCommand());
    commands.emplace_back(cli::MakeSimulateCommand());
    for (auto& c : commands)
        if (c) c->Register(app); // null: a command this system does not have
    // The examples of the commands this system has.
    const bool demo = commands.front() != nullptr, simulate = commands.back() != nullptr;
    app.footer("Examples:\n" + std::string(demo ? "  plovant03 demo\n" : "") +
               "  plovant03 list\n"
               "  plovant03 info firmware.moc\n"
               "  plovant03 flash --port " +
               std::string(cli::Examples().usbSerial) +
               " --interface usb-serial firmware.moc\n"
               "  plovant03 identify --port " +
               cli::Examples().usbSerial + " firmware.moc\n" +
               (simulate ? "  plovant03 simulate --link /tmp/ttyScanner0\n" : "") +
               "\nplovant03 COMMAND --help tells more about each command.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help by throwing. exit() prints the help or the error and returns 0
        // for help, which is kept; other codes become kUsageExit.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : cli::kUsageExit;
    }
    // Tested before the commands, so --version given along with a subcommand prints the versions
    // and runs nothing.
    if (showVersion) {
        std::printf("plovant03 %s (library %s)\n", PLOVANT03_CLI_VERSION, cli::LibraryVersion().c_str());
        return 0;
    }
    for (auto& c : commands) {
        // The exit code of the parsed command becomes that of the process.
        if (c && c->app && c->app->parsed()) return c->Run();
    }
    // Reached when no subcommand was given: the help is printed and counts as success.
    std::printf("%s", app.help().c_str());
    return 0;
}
