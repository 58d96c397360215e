// The Linux side of the Windows tests: a corded scanner model behind a pseudo-terminal, in
// real time, for a Wine COM port mapped to the pty's stable link.
//
//   pty_device LINK rs232|usb READY_FILE DUMP_FILE [stall]
//
// Starts the pty host at LINK and writes READY_FILE once the link is there. Runs until SIGTERM
// or SIGINT, then writes the first image the device stored to DUMP_FILE (nothing when it stored
// none) and prints what the device saw. Exit status 0 when exactly one image was stored.
// With stall the device takes 128 KiB blocks and stops reading in the fourth; with
// incompatible it has compatible id 7, which no file of these tests lists.
//
//   pty_device --firmware OUT.moc KIB      writes a firmware file for compatible id 1
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "pty/pty_host.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--firmware") == 0) {
        sim::MocfFile file;
        file.compatIds = {1};
        file.AddFirmware(sim::kRecFirmware, "WINE-1.0",
                         sim::PatternBytes(size_t(std::atoi(argv[3])) * 1024, 5));
        return sim::WriteBytesToFile(argv[2], file.Build()) ? 0 : 1;
    }
    const bool stall = argc == 6 && std::strcmp(argv[5], "stall") == 0;
    const bool incompatible = argc == 6 && std::strcmp(argv[5], "incompatible") == 0;
    if ((argc != 5 && !stall && !incompatible) ||
        (std::strcmp(argv[2], "rs232") != 0 && std::strcmp(argv[2], "usb") != 0)) {
        std::fprintf(stderr, "usage: pty_device LINK rs232|usb READY_FILE DUMP_FILE [stall]\n");
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    sim::ScannerConfig config;
    config.compatId = incompatible ? 7 : 1;
    config.storeDelayMs = 100;
    config.rebootDelayMs = 300;
    if (stall) { // 128 KiB blocks; stops reading in the fourth
        config.productName = "3092aPN";
        config.faults.stopReadingAfter = 3 * 131077 + 20000;
    }
    sim::PtyHostOptions options;
    options.linkPath = argv[1];
    options.kind =
        std::strcmp(argv[2], "rs232") == 0 ? sim::PtyPortKind::Rs232 : sim::PtyPortKind::UsbVirtual;
    sim::PtyHost host(config, options);
    std::string error;
    if (!host.Start(&error)) {
        std::fprintf(stderr, "pty_device: %s\n", error.c_str());
        return 2;
    }
    if (!sim::WriteBytesToFile(argv[3], sim::Bytes{'o', 'k', '\n'})) {
        std::fprintf(stderr, "pty_device: cannot write %s\n", argv[3]);
        return 2;
    }
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.Stop();

    const uint32_t ptys = host.PtysOpened();
    int status = 1;
    host.With([&](sim::SerialScanner& device) {
        const sim::ScannerModel& model = device.Model();
        std::printf("pty_device: %zu image(s) stored, %u reboot(s), %u COMPID?. command(s), %u pty(s)\n",
                    model.Images().size(), model.Reboots(), model.CountCommand("COMPID?."), ptys);
        for (const std::string& e : model.Errors())
            std::printf("pty_device: error: %s\n", e.c_str());
        if (!model.Images().empty() && !sim::WriteBytesToFile(argv[4], model.Images()[0].bytes)) {
            std::fprintf(stderr, "pty_device: cannot write %s\n", argv[4]);
            return;
        }
        if (model.Images().size() == 1) {
            status = 0;
            return;
        }
        // The last steps the device took, without the blocks of the transfer.
        std::vector<std::string> steps;
        for (const sim::TraceEntry& e : model.Trace())
            if (e.text.rfind("rx BLOCK", 0) != 0 && e.text != "tx ACK")
                steps.push_back(std::to_string(e.at) + " " + e.text);
        for (size_t i = steps.size() > 60 ? steps.size() - 60 : 0; i < steps.size(); ++i)
            std::printf("%s\n", steps[i].c_str());
    });
    return status;
}
