// plovant03: flash firmware into barcode scanners from a terminal.
#include <clocale>
#include <cstdio>
#include <memory>
#include <vector>

#include "commands.h"
#include "util.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    CLI::App app{"plovant03 — flash firmware into barcode scanners"};
    app.require_subcommand(0, 1);
    bool showVersion = false;
    app.add_flag("--version", showVersion, "Print the library's version text and exit");

    std::vector<std::unique_ptr<cli::Command>> commands;
    commands.emplace_back(cli::MakeInfoCommand());
    for (auto& c : commands) c->Register(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (showVersion) {
        std::printf("%s\n", cli::LibraryVersion().c_str());
        return 0;
    }
    for (auto& c : commands) {
        if (c->app && c->app->parsed()) return c->Run();
    }
    std::printf("%s", app.help().c_str());
    return 0;
}
