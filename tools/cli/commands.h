// The subcommands of plovant03. Each registers itself on the app and runs when chosen.
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

struct Command {
    CLI::App* app = nullptr;
    virtual ~Command() = default;
    virtual void Register(CLI::App& parent) = 0;
    virtual int Run() = 0;
};

Command* MakeInfoCommand();
Command* MakeFlashCommand();
Command* MakeSimulateCommand();
Command* MakeDemoCommand();
Command* MakeListCommand();
Command* MakeIdentifyCommand();

} // namespace cli
