// plovant03 identify: what the scanner on a port is, without flashing it.
#include "identify.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "flash_report.h"
#include "flash_run.h"
#include "list_ports.h"
#include "os.h"
#include "probe_stream.h"
#include "signals.h"
#include "util.h"

namespace cli {

// A base is described by how many scanners are linked to it, and just the count 1 takes the
// singular: 0 gives "cordless base with 0 linked scanners". For a corded scanner the count is not
// looked at.
std::string DeviceKindText(const Plovant03ScannerIdentity& id) {
    if (!id.cordlessBase) return "corded scanner";
    return "cordless base with " + std::to_string(id.linkedScanners) + " linked scanner" +
           (id.linkedScanners == 1 ? "" : "s");
}

namespace {

// The tools being asked, for a cancel from the signal thread.
std::mutex g_toolsMutex;
// Borrowed pointers: IdentifyPort owns each Tool and must take its pointer out of this list before
// that Tool is destroyed. Read and changed under g_toolsMutex.
std::vector<CFlashTool*> g_tools;
// Set under g_toolsMutex, yet atomic because ProbeCancelled reads it without the lock. Nothing
// sets it back to false, so once a cancel has come, tools registered later are cancelled too.
std::atomic<bool> g_cancelled{false};

// List and flag are handled under one lock so that a cancel cannot slip between them: either
// CancelAll finds the tool in the list, or it has already set g_cancelled and the tool gets its
// request here. Removing a tool waits for a running CancelAll, which therefore never holds a
// pointer that was taken out.
void Register(CFlashTool* tool, bool add) {
    std::lock_guard<std::mutex> lock(g_toolsMutex);
    if (add) {
        g_tools.push_back(tool);
        if (g_cancelled) {
            int32_t cancel = 1;
            tool->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
        }
    } else {
        g_tools.erase(std::remove(g_tools.begin(), g_tools.end(), tool), g_tools.end());
    }
}

// Sets the flag before walking the list, both under the lock, so tools still to be registered are
// covered as well. It only sends the request; each probe still returns through IdentifyPort, which
// removes its tool and its temporary log.
void CancelAll() {
    std::lock_guard<std::mutex> lock(g_toolsMutex);
    g_cancelled = true;
    for (CFlashTool* tool : g_tools) {
        int32_t cancel = 1;
        tool->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
    }
}

} // namespace

// Words the gate's decision as a phrase that PrintIdentity puts right after the file name, hence
// the lower case and the missing full stop. With imageCount 3, selectedImage 2 and selectedFor 20
// it reads "fits: image 2 of 3 would go, for the linked scanner".
std::string FileVerdict(const Plovant03ScannerIdentity& id) {
    switch (id.fileResult) {
    case CUR_SUCCESS: {
        std::string image = id.imageCount > 1
                                ? (id.selectedImage == 0 ? "the outer part (image 0)"
                                                         : "image " + std::to_string(id.selectedImage))
                                : "its image";
        // Success with selectedFor 0 means that no compatible id was matched, so this must come
        // before the "fits" text, which would promise a check that did not take place.
        if (id.selectedFor == 0) return "would go unchecked: the scanner does not acknowledge COMPID?";
        return "fits: " + image + " of " + std::to_string(id.imageCount) + " would go, for the " +
               (id.selectedFor == 20 ? "linked scanner" : "device");
    }
    case CUR_NOT_SUPPORTED:
        return "does not fit: no image lists the scanner's compatible id (or the file's size is not a "
               "multiple of 4)";
    case CUR_NO_DEVICE_FOUND:
        return "does not fit now: it is for the cordless scanner, and no scanner is linked to the base";
    case CUR_FILE_ERROR:
        return "cannot be read as firmware";
    case CUR_FAILURE:
        // Two cases share CUR_FAILURE. The multi-image wording needs both a missing device id
        // (negative) and more than one image; otherwise the plain wording below is used.
        if (id.compatId < 0 && id.imageCount > 1)
            return "would fail: the scanner does not acknowledge COMPID?, which a multi-image file needs";
        return "would fail: the scanner does not answer COMPID?";
    default:
        return "not checked";
    }
}

nlohmann::ordered_json IdentityJson(const ProbedPort& p, const std::string& firmware) {
    const Plovant03ScannerIdentity& id = p.identity;
    // A negative number stands for a value that was not obtained and becomes null; 0 stays a
    // number. So -1 gives null and 0 gives 0.
    auto orNull = [](int32_t v) {
        return v >= 0 ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["port"] = p.port;
    j["interface"] = InterfaceName(p.interfaceType);
    j["answered"] = id.answered != 0;
    j["result"] = p.result;
    j["reason"] = p.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.reason);
    j["product"] = id.productName[0] ? nlohmann::ordered_json(std::string(id.productName))
                                     : nlohmann::ordered_json(nullptr);
    // Here 0 is the "not told" value, unlike the compatible ids, where it takes a negative number
    // to mean that.
    j["flashType"] = id.flashType ? nlohmann::ordered_json(id.flashType) : nlohmann::ordered_json(nullptr);
    j["cordlessBase"] = id.cordlessBase != 0;
    j["linkedScanners"] = id.linkedScanners;
    j["compatId"] = orNull(id.compatId);
    j["scannerCompatId"] = orNull(id.scannerCompatId);
    // Without a firmware file the "file" member is left out altogether, not set to null, so its
    // presence tells a reader that a file was given.
    if (!firmware.empty()) {
        nlohmann::ordered_json f;
        f["path"] = firmware;
        f["result"] = id.fileResult;
        f["fits"] = id.fileResult == CUR_SUCCESS;
        f["imageCount"] = id.imageCount;
        f["selectedImage"] = orNull(id.selectedImage);
        f["selectedFor"] = id.selectedFor == 10   ? nlohmann::ordered_json("device")
                           : id.selectedFor == 20 ? nlohmann::ordered_json("linkedScanner")
                                                  : nlohmann::ordered_json(nullptr);
        j["file"] = f;
    }
    return j;
}

namespace {

// Collects the whole report in one string and hands it to Say in a single call.
void PrintIdentity(std::FILE* out, const ProbedPort& p, const std::string& firmware) {
    const Plovant03ScannerIdentity& id = p.identity;
    std::string text = "Port:            " + p.port + " (" + InterfaceName(p.interfaceType) + ")\n";
    // Without an answer the identity fields hold nothing worth showing, so the report ends after
    // the reason and gives no file verdict.
    if (!id.answered) {
        text += "Scanner:         none answered: " + p.reason + "\n";
        Say(out, "%s", text.c_str());
        return;
    }
    text += "Product:         " + std::string(id.productName[0] ? id.productName : "(not told)") + "\n";
    text += "Flash type:      " + (id.flashType ? std::to_string(id.flashType) : std::string("(not told)")) +
            "\n";
    text += "Device:          " + DeviceKindText(id) + "\n";
    text += "Compatible id:   " +
            (id.compatId >= 0 ? std::to_string(id.compatId) : std::string("(COMPID? not acknowledged)")) +
            "\n";
    // Shown just for a base with a scanner linked. A linked scanner that gave no id is still
    // listed, as "(no answer)", which keeps it apart from a base with none.
    if (id.cordlessBase && id.linkedScanners > 0)
        text += "Linked scanner:  compatible id " +
                (id.scannerCompatId >= 0 ? std::to_string(id.scannerCompatId) : std::string("(no answer)")) +
                "\n";
    if (!firmware.empty()) text += "File:            " + firmware + " " + FileVerdict(id) + "\n";
    Say(out, "%s", text.c_str());
}

struct IdentifyCommand : Command {
    std::string port, interfaceName, firmware, logFile;
    uint32_t baud = 115200;
    int32_t logLevel = 2;
    bool json = false;

    // CLI11 keeps references to the fields bound here and writes to them while parsing, so this
    // object must stay alive and in place until the command line is parsed.
    void Register(CLI::App& parent) override {
        app = parent.add_subcommand("identify", "Ask a scanner what it is, without flashing it");
        app->add_option("FIRMWARE", firmware,
                        "A firmware file: tell whether it fits and which image would go");
        app->add_option("--port", port, "Serial port or HID device")->required();
        app->add_option("--interface", interfaceName,
                        "rs232, usb-serial or hid (default: " + std::string(Examples().interfaceGuess) + ")")
            ->check(CLI::IsMember({"rs232", "usb-serial", "hid"}));
        app->add_option("--baud", baud, "Line speed the port is left at afterwards")
            ->capture_default_str()
            ->check(CLI::Range(1u, 4000000u));
        app->add_option("--log", logFile, "Write the library's diagnostic log to FILE");
        app->add_option("--log-level", logLevel, "Log level: 0 silent, 1 errors, 2 normal, 3 everything")
            ->capture_default_str()
            ->check(CLI::Range(0, 3));
        app->add_flag("--json", json, "Write the event stream (start, plan, summary) on standard output");
        app->footer(
            "Opens the port as a flash does, asks the scanner P_INFO (RPTSCN when P_INFO is refused),\n"
            "COMPID? and, for a base with a linked scanner, :*:COMPID?, and sets the port back and\n"
            "closes it. No notice, no image. With FIRMWARE it tells whether the file fits and which of\n"
            "its images would go.\n\n"
            "Examples:\n"
            "  plovant03 identify --port " +
            std::string(Examples().usbSerial) +
            "\n"
            "  plovant03 identify --port " +
            Examples().hid +
            " --json firmware.moc\n\n"
            "Exit status: 0 the scanner answered (and the file fits); 1 no scanner answered;\n"
            "2 cancelled; 3 the file is not firmware; 4 the file does not fit; 9 the file is for a\n"
            "cordless scanner and none is linked; 64 a wrong command line.");
    }

    int Run() override {
        // Checked first so that a bad file ends the command before a port is opened. CheckFirmware
        // has then printed the refusal, and its code becomes the exit status.
        if (!firmware.empty()) {
            int32_t code = 0;
            if (!CheckFirmware(firmware, &code)) return code;
        }
        // The IsMember check in Register has already limited a given name to the three known ones,
        // so InterfaceFromName cannot return its -1 here.
        const int32_t interfaceType =
            interfaceName.empty() ? GuessInterface(port) : InterfaceFromName(interfaceName);
        SignalEvents signals;
        // The first signal asks the probe to stop and lets IdentifyPort finish in order. A second
        // one leaves at once with 128 + 2 = 130, running no destructors, for a user who will not
        // wait.
        signals.Watch([](int, int count) {
            if (count > 1) std::_Exit(128 + SIGINT);
            CancelAll();
        });
        const ProbedPort p = IdentifyPort(port, interfaceType, baud, firmware, logFile, logLevel);
        signals.Stop();
        // The order of the tests matters: a cancel wins over a missing answer, which it may have
        // caused, and the file's result counts only once a scanner has answered. A file that does
        // not fit thus gives its own code, not CUR_FAILURE.
        int32_t status = CUR_SUCCESS;
        if (p.result == CUR_CANCELLED)
            status = CUR_CANCELLED;
        else if (!p.identity.answered)
            status = CUR_FAILURE;
        else if (!firmware.empty() && p.identity.fileResult != CUR_SUCCESS)
            status = p.identity.fileResult;
        if (json)
            EmitIdentityStream(p, firmware, status);
        else
            PrintIdentity(stdout, p, firmware);
        return status;
    }
};

} // namespace

// Sets up a tool of its own (log, interface, port, line settings), runs the identification between
// the two Register calls, and explains a missing answer from the log. It shares just the cancel
// list with other calls, so ProbePorts can run it on several threads. If no tool can be created,
// result keeps its initial -1.
ProbedPort IdentifyPort(const std::string& port, int32_t interfaceType, uint32_t baud,
                        const std::string& firmware, const std::string& logFile, int32_t logLevel) {
    ProbedPort p;
    p.port = port;
    p.interfaceType = interfaceType;
    Tool tool;
    if (!tool) {
        p.reason = "the library could not create a tool";
        return p;
    }
    std::string log = logFile;
    bool temp = false;
    // The reason for a failed open is read back from the log, so one is needed even when the
    // caller wants none. If no temporary file can be had, the probe goes on without a log.
    if (log.empty()) {
        log = TempFile();
        temp = !log.empty();
    }
    if (!log.empty()) {
        const std::wstring wide = Widen(log);
        // The caller's logLevel applies to the caller's own log; the temporary one is written at
        // the normal level whatever was asked.
        FlashLogSettings settings{FLASH_LOG_FILE, wide.c_str(), temp ? FLASH_LOG_NORMAL : logLevel};
        tool->SetSetting(CFS_LOG_SETTINGS, &settings, sizeof settings);
    }
    int32_t type = interfaceType;
    tool->SetSetting(CFS_INTERFACE, &type, sizeof type);
    const std::wstring wport = Widen(port);
    tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(wport.c_str()),
                     static_cast<int32_t>(std::max<size_t>(wport.size(), 4)));
    // Line settings mean something to a serial port only; a HID device has no baud rate.
    if (interfaceType != FLASH_INTERFACE_USB_HID) {
        FlashSerialSettings line = HostLineSettings(baud);
        tool->SetSetting(CFS_WIN32_232_SETTINGS, &line, sizeof line);
    }
    // From here until the second Register call a signal can reach this tool. If a cancel came
    // earlier, the request is sent now, before the identification starts.
    Register(tool.get(), true);
    const std::wstring wfile = Widen(firmware);
    p.result = Plovant03IdentifyScanner(tool.get(), firmware.empty() ? nullptr : wfile.c_str(), &p.identity);
    Register(tool.get(), false);
    if (!p.identity.answered) {
        const LogFacts facts = ReadLogFacts(log);
        // A cancel is tested first, as it explains the silence better than the log would. Next
        // comes a port that could not be opened, and the general text is left for a port that
        // opened but stayed silent.
        if (p.result == CUR_CANCELLED)
            p.reason = "cancelled";
        else if (std::string open = OpenFailureReason(facts); !open.empty())
            p.reason = open;
        else
            p.reason = "the scanner did not answer P_INFO, RPTSCN or COMPID?";
    }
    // Must follow ReadLogFacts, which reads this file. A log named by the caller is kept.
    if (temp) RemoveFile(log);
    return p;
}

// Returns silent ports too, with their reasons, so a caller can list them as not flashed. The
// messages come after the last probe has ended, in candidate order; a null out suppresses them.
std::vector<ProbedPort> ProbeAllPorts(uint32_t baud, std::FILE* out) {
    std::vector<ProbedPort> found;
    for (const ProbedPort& p : ProbeCandidates(baud)) {
        if (!p.identity.answered) {
            if (out)
                Say(out, "No scanner answered on %s (%s): %s.\n", p.port.c_str(),
                    InterfaceName(p.interfaceType), p.reason.c_str());
            found.push_back(p);
            continue;
        }
        if (out)
            Say(out, "Found %s (%s) on %s (%s).\n",
                p.identity.productName[0] ? p.identity.productName : "a scanner",
                DeviceKindText(p.identity).c_str(), p.port.c_str(), InterfaceName(p.interfaceType));
        found.push_back(p);
    }
    return found;
}

std::vector<ProbedPort> ProbeCandidates(uint32_t baud) {
    return ProbePorts(CandidatePorts(), baud, "");
}

std::vector<ProbedPort> ProbePorts(const std::vector<CandidatePort>& candidates, uint32_t baud,
                                   const std::string& firmware) {
    // Ctrl-C cancels every probe: each port is set back and closed before the command ends.
    SignalEvents signals;
    signals.Watch([](int, int count) {
        if (count > 1) std::_Exit(128 + SIGINT);
        CancelAll();
    });
    // Sized before the first thread starts and not resized afterwards. Each thread writes to its
    // own element, so no lock is needed and the results keep the order of the candidates.
    std::vector<ProbedPort> probed(candidates.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < candidates.size(); ++i)
        threads.emplace_back([&, i] {
            // The level 2 has no effect here: with an empty log name IdentifyPort picks the level
            // itself.
            probed[i] = IdentifyPort(candidates[i].port, candidates[i].interfaceType, baud, firmware, "", 2);
        });
    for (auto& t : threads)
        t.join();
    // Stopped only after the joins, so that Ctrl-C works until the last probe has ended.
    signals.Stop();
    return probed;
}

bool ProbeCancelled() {
    return g_cancelled;
}

void PrintProbes(const std::vector<ProbedPort>& probed) {
    std::string text = "Probed (P_INFO, COMPID?):\n";
    if (probed.empty()) text += "  no port to probe.\n";
    for (const ProbedPort& p : probed) {
        const Plovant03ScannerIdentity& id = p.identity;
        text += "  " + p.port + "  ";
        if (!id.answered) {
            text += "no scanner: " + p.reason + "\n";
            continue;
        }
        // Unknown values keep their place in the line: a missing name becomes "(no name)", a
        // missing compatible id "-", and a flash type that was not told shows as 0.
        text += std::string(id.productName[0] ? id.productName : "(no name)") + ", " + DeviceKindText(id) +
                ", flash type " + std::to_string(id.flashType) + ", compatible id " +
                (id.compatId >= 0 ? std::to_string(id.compatId) : std::string("-"));
        if (id.cordlessBase && id.linkedScanners > 0)
            text += ", linked scanner's " +
                    (id.scannerCompatId >= 0 ? std::to_string(id.scannerCompatId) : std::string("-"));
        text += "\n";
    }
    Say(stdout, "%s", text.c_str());
}

Command* MakeIdentifyCommand() {
    return new IdentifyCommand();
}

} // namespace cli
