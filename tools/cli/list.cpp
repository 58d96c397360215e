// plovant03 list: the serial ports and HID devices a scanner may be on.
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "flash_run.h"
#include "identify.h"
#include "list_ports.h"
#include "probe_stream.h"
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

Json EntryJson(const PortEntry& e) {
    return {{"port", e.node}, {"interface", e.interface}, {"ids", e.ids},
            {"what", e.what}, {"alias", e.alias},         {"state", e.state}};
}

struct ListCommand : Command {
    bool probe = false, json = false;
    std::string firmware;
    uint32_t baud = 115200;
    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("list", "List the serial ports and HID devices a scanner may be on");
        app->add_flag(
            "--probe", probe,
            "Also ask each port's scanner what it is (sends P_INFO and COMPID? to every port listed)");
        app->add_option("--baud", baud, "With --probe: line speed each serial port is left at")
            ->capture_default_str()
            ->check(CLI::Range(1u, 4000000u));
        app->add_option("FIRMWARE", firmware,
                        "With --probe: what a flash of this file would do on each port, as flash --dry-run "
                        "tells it")
            ->needs("--probe");
        app->add_flag("--json", json,
                      "Write the event stream (a port event for each port) on standard output");
        app->footer(
            std::string(ListFooter()) +
            "With --probe each port is opened and its scanner asked what it is, as plovant03 identify\n"
            "does, all ports at once; without it nothing is sent to any port.\n\n"
            "Examples:\n"
            "  plovant03 list\n"
            "  plovant03 list --probe\n"
            "  plovant03 list --probe --json firmware.moc\n\n"
            "Exit status: 0; with --probe FIRMWARE, 0 only when the file fits every port, as\n"
            "flash --dry-run.");
    }

    int Run() override {
        const std::vector<PortEntry> serial = SerialPortEntries(true);
        const std::vector<PortEntry> hid = HidScannerEntries(true);
        if (json || !firmware.empty()) {
            if (!firmware.empty()) {
                int32_t code = 0;
                if (!CheckFirmware(firmware, &code, json ? stderr : stdout)) return code;
            }
            std::vector<Json> listed;
            for (const auto* entries : {&serial, &hid})
                for (const PortEntry& e : *entries)
                    listed.push_back(EntryJson(e));
            if (!json) {
                PrintTable(serial, hid);
                std::printf("\n");
            }
            return RunListProbe(listed, probe, firmware, baud, json);
        }
        PrintTable(serial, hid);
        if (probe) PrintProbes(ProbeCandidates(baud));
        return 0;
    }

    static void PrintTable(const std::vector<PortEntry>& serial, const std::vector<PortEntry>& hid) {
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
    }
};

int32_t InterfaceOf(const PortEntry& e) {
    return e.interface == "hid"     ? FLASH_INTERFACE_USB_HID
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

// The caller owns the object; main keeps it in a unique_ptr.
Command* MakeListCommand() {
    return new ListCommand();
}

} // namespace cli
