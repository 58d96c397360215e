// plovant03 list: the serial ports and HID devices a scanner may be on.
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "identify.h"
#include "list_ports.h"
#include "util.h"

namespace cli {
namespace {

void Print(const std::vector<PortEntry>& entries) {
    size_t nodeWidth = 12;
    for (const auto& e : entries)
        nodeWidth = std::max(nodeWidth, e.node.size());
    std::printf("  %-*s  %-10s  %-9s  %s\n", int(nodeWidth), "PORT", "INTERFACE", "VID:PID", "DEVICE");
    for (const auto& e : entries) {
        std::printf("  %-*s  %-10s  %-9s  %s\n", int(nodeWidth), e.node.c_str(), e.interface.c_str(),
                    e.ids.empty() ? "-" : e.ids.c_str(), e.what.empty() ? "-" : e.what.c_str());
        if (!e.state.empty()) std::printf("  %-*s  %s\n", int(nodeWidth), "", e.state.c_str());
        if (!e.alias.empty()) std::printf("  %-*s  also %s\n", int(nodeWidth), "", e.alias.c_str());
    }
}

struct ListCommand : Command {
    bool probe = false;
    uint32_t baud = 115200;
    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("list", "List the serial ports and HID devices a scanner may be on");
        app->add_flag(
            "--probe", probe,
            "Also ask each port's scanner what it is (sends P_INFO and COMPID? to every port listed)");
        app->add_option("--baud", baud, "With --probe: line speed each serial port is left at")
            ->capture_default_str()
            ->check(CLI::Range(1u, 4000000u));
        app->footer(std::string(ListFooter()) +
                    "With --probe each port is opened and its scanner asked what it is, as plovant03 identify\n"
                    "does, all ports at once; without it nothing is sent to any port.\n\n"
                    "Examples:\n"
                    "  plovant03 list\n"
                    "  plovant03 list --probe\n\n"
                    "Exit status: 0.");
    }

    int Run() override {
        const std::vector<PortEntry> serial = SerialPortEntries(true);
        const std::vector<PortEntry> hid = HidScannerEntries(true);
        if (serial.empty()) {
            std::printf("No serial ports found.\n");
        } else {
            std::printf("Serial ports:\n");
            Print(serial);
        }
        if (hid.empty()) {
            std::printf("No HID device with a top-level collection of Usage 2 found.\n");
        } else {
            std::printf("HID devices (top-level collection of Usage 2):\n");
            Print(hid);
        }
        if (probe) PrintProbes(ProbeCandidates(baud));
        return 0;
    }
};

int32_t InterfaceOf(const PortEntry& e) {
    return e.interface == "hid" ? FLASH_INTERFACE_USB_HID
           : e.interface == "rs232" ? FLASH_INTERFACE_RS232
                                    : FLASH_INTERFACE_USB_SERIAL;
}

} // namespace

std::vector<CandidatePort> CandidatePorts() {
    std::vector<CandidatePort> ports;
    for (const auto& e : SerialPortEntries(false))
        ports.push_back({e.node, InterfaceOf(e)});
    for (const auto& e : HidScannerEntries(false)) // list's own rule
        ports.push_back({e.node, InterfaceOf(e)});
    return ports;
}

Command* MakeListCommand() {
    return new ListCommand();
}

} // namespace cli
