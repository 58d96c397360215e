// The time from a sound device's first answer after its reboot to FlashScanner returning, on
// the simulated platform's virtual clock: over HID, which has no real-time device host in
// bench/, and, beside bench/pty_perf's real-time figures, over the serial roads. Each road is
// one flash of a small file into a corded scanner of flash type 3 and one of flash type 5 that
// store for a second and reboot for two.
//   return_sim DIR
// Prints key=value lines, ROAD being hid, rs232, rs232-19200 or usb-serial and T the flash type:
//   ROAD_ftT_result, ROAD_ftT_stored (1 when the device holds the file exactly),
//   ROAD_ftT_answer (the device's first words after its return, as its trace shows them),
//   ROAD_ftT_answer_to_return_ms (from those words to FlashScanner returning),
//   ROAD_ftT_back_to_return_ms (from its return on line)
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "models/mocf_builder.h"
#include "models/scanner_model.h"
#include "platform/sim_platform.h"
#include "plovant03/plovant03.h"

namespace {

constexpr uint32_t kCompatId = 0x1234;

struct Road {
    const char* name;
    int32_t interfaceType;
    sim::SerialKind port; // serial roads
    uint32_t hostBaud;    // serial roads: the host's line, which the device speaks after its reboot
};

const Road kRoads[] = {
    {"hid", FLASH_INTERFACE_USB_HID, sim::SerialKind::UsbVirtual, 0},
    {"rs232", FLASH_INTERFACE_RS232, sim::SerialKind::Rs232, 115200},
    {"rs232-19200", FLASH_INTERFACE_RS232, sim::SerialKind::Rs232, 19200},
    {"usb-serial", FLASH_INTERFACE_USB_SERIAL, sim::SerialKind::UsbVirtual, 115200},
};

sim::ScannerConfig SoundDevice(int flashType, uint32_t hostBaud) {
    sim::ScannerConfig config;
    config.compatId = kCompatId;
    config.flashType = flashType;
    config.storeDelayMs = 1000;
    config.rebootDelayMs = 2000;
    if (hostBaud) config.ownLine = sim::LineSettings{hostBaud, 8, 0, 0};
    return config;
}

struct Outcome {
    int32_t result = -1;
    bool stored = false;
    std::string answer;
    int64_t answerToReturn = -1, backToReturn = -1;
};

Outcome FlashOnce(const Road& road, int flashType, const std::string& file, const sim::Bytes& bytes) {
    const std::wstring port = road.interfaceType == FLASH_INTERFACE_USB_HID ? L"/dev/hidraw3" : L"COM3";
    const sim::ScannerConfig config = SoundDevice(flashType, road.hostBaud);
    std::unique_ptr<sim::HidScanner> hid;
    std::unique_ptr<sim::SerialScanner> serial;
    sim::SimPlatform world;
    if (road.interfaceType == FLASH_INTERFACE_USB_HID) {
        hid = std::make_unique<sim::HidScanner>(config);
        world.AttachHid(port, *hid);
    } else {
        serial = std::make_unique<sim::SerialScanner>(config);
        sim::SerialOptions options;
        options.kind = road.port;
        world.AttachSerial(port, *serial, options);
    }
    Outcome out;
    uint32_t returnedAt = 0;
    {
        sim::ScopedPlatform use(world);
        CFlashTool* tool = CreateFlashTool();
        FlashLogSettings log{FLASH_LOG_DEBUGGER, nullptr, FLASH_LOG_ALL};
        tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log);
        int32_t type = road.interfaceType;
        tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
        tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()),
                         static_cast<int32_t>(port.size()));
        if (road.hostBaud) {
            FlashSerialSettings host{};
            host.dcb.DCBlength = 28;
            host.dcb.BaudRate = road.hostBaud;
            host.dcb.flags = 0x1;
            host.dcb.ByteSize = 8;
            host.dwInQueue = 4096;
            host.dwOutQueue = 4096;
            tool->SetSetting(CFS_WIN32_232_SETTINGS, &host, sizeof host);
        }
        const std::wstring path(file.begin(), file.end());
        out.result = tool->FlashScanner(0, path.c_str());
        returnedAt = world.TickCount();
        DestroyFlashTool(tool);
    }
    const sim::ScannerModel& model = hid ? hid->Model() : serial->Model();
    out.stored = model.Images().size() == 1 && model.Images()[0].bytes == bytes;
    bool back = false;
    for (const auto& e : model.Trace()) {
        if (!back && e.text == "online gen 1") {
            back = true;
            out.backToReturn = static_cast<int32_t>(returnedAt - e.at);
        }
        // A reply or control byte the device sends: its first words after the return.
        if (back && out.answer.empty() && e.text.rfind("tx ", 0) == 0 && e.text.rfind("tx QORB", 0) != 0) {
            out.answer = e.text.substr(3);
            out.answerToReturn = static_cast<int32_t>(returnedAt - e.at);
        }
    }
    for (char& c : out.answer)
        if (c == ' ') c = '_';
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string file = std::string(argv[1]) + "/return_sim.moc";
    const sim::Bytes bytes = sim::MakeFirmwareFile(kCompatId, "BENCH1.0.0", 16 << 10, 7);
    if (!sim::WriteBytesToFile(file, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 2;
    }
    for (const Road& road : kRoads) {
        for (int flashType : {3, 5}) {
            const Outcome out = FlashOnce(road, flashType, file, bytes);
            const std::string key = std::string(road.name) + "_ft" + std::to_string(flashType) + "_";
            std::printf("%sresult=%d\n%sstored=%d\n%sanswer=%s\n%sanswer_to_return_ms=%lld\n"
                        "%sback_to_return_ms=%lld\n",
                        key.c_str(), out.result, key.c_str(), out.stored ? 1 : 0, key.c_str(),
                        out.answer.c_str(), key.c_str(), static_cast<long long>(out.answerToReturn),
                        key.c_str(), static_cast<long long>(out.backToReturn));
        }
    }
    std::remove(file.c_str());
    return 0;
}
