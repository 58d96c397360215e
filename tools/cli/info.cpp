// plovant03 info FILE: the version texts of a firmware file and whether it verifies.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "util.h"

namespace cli {
namespace {

struct InfoCommand : Command {
    std::string path;

    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("info", "Show the version texts of a firmware file and whether it verifies");
        app->add_option("FILE", path, "Firmware file (.moc or .mocf)")->required();
        app->footer("Example:\n  plovant03 info firmware.moc\n\n"
                    "The exit status is the library's result code (0: the file verifies and holds a version text).");
    }

    int Run() override {
        Tool tool;
        if (!tool) {
            std::fprintf(stderr, "plovant03: the library could not create a flash tool.\n");
            return CUR_FAILURE;
        }
        FileVersionInfo info{};
        std::wstring wpath = Widen(path);
        int32_t rc = tool->GetFileVersion(wpath.c_str(), &info);
        std::printf("File:           %s\n", path.c_str());
        std::printf("Version:        %.68s\n", info.secondText);
        std::printf("Boot version:   %.68s\n", info.firstText);
        std::printf("Verifies:       %s\n", rc == CUR_SUCCESS ? "yes" : "no");
        std::printf("Result:         %d (%s)\n", rc, ResultText(rc));
        return rc;
    }
};

} // namespace

Command* MakeInfoCommand() { return new InfoCommand(); }

} // namespace cli
