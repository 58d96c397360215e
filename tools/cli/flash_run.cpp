#include "flash_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dry_run.h"
#include "events.h"
#include "flash_report.h"
#include "list_hid.h"
#include "mocf_shared/MocfListing.h"
#include "node_access.h"
#include "os.h"
#include "phases.h"
#include "plovant03/plovant03.h"
#include "plovant03/plovant03_linux.h"
#include "ports.h"
#include "progress.h"
#include "prompt.h"
#include "signals.h"
#include "util.h"

namespace cli {
namespace {

constexpr uint32_t kFBinary = 0x0001;
constexpr uint32_t kDtrEnable = 0x0010; // fDtrControl = DTR_CONTROL_ENABLE
constexpr uint32_t kRtsEnable = 0x1000; // fRtsControl = RTS_CONTROL_ENABLE
// How long a node made by the reboot may stay closed to the user before they are told: udev
// applies its rules to a new node within a fraction of that.
constexpr auto kAccessGrace = std::chrono::seconds(3);

} // namespace

// The flags come to 0x1011 and leave fOutX and fInX clear, so the XON/XOFF limits and characters
// are filled in without software flow control being on. In a DCB, StopBits 0 stands for one stop
// bit.
FlashSerialSettings HostLineSettings(uint32_t baud) {
    FlashSerialSettings s{};
    s.dcb.DCBlength = sizeof(FlashDcb);
    s.dcb.BaudRate = baud;
    s.dcb.flags = kFBinary | kDtrEnable | kRtsEnable;
    s.dcb.XonLim = 2048;
    s.dcb.XoffLim = 512;
    s.dcb.ByteSize = 8;
    s.dcb.Parity = 0;
    s.dcb.StopBits = 0;
    s.dcb.XonChar = 0x11;
    s.dcb.XoffChar = 0x13;
    s.dwInQueue = 4096;
    s.dwOutQueue = 4096;
    return s;
}

namespace {

// One device of the run: its tool, the state its callbacks see, and its outcome.
struct Device {
    const FlashRequest* request = nullptr;
    size_t row = 0;
    std::string port;
    int32_t interfaceType = 2;
    Progress* progress = nullptr;        // one device
    Board* board = nullptr;              // several
    HidNodeInfo hidBefore;               // the HID node before the device's reboot
    std::vector<HidNodeInfo> hidAtStart; // every HID node present when the flash began
    bool toldAccess = false;             // the user was told the node after the reboot is closed to them
    std::string closedNode;              // the node after the reboot found closed to the user, and since when
    std::chrono::steady_clock::time_point closedSince{};
    FlashDllAssistSettings assist{};
    std::unique_ptr<Tool> tool;
    std::mutex toolMutex;   // the flash thread lets go of the tool while a cancel may reach for it
    std::string logFile;    // what the library writes to
    bool tempLog = false;   // ours, removed at the end
    bool streamLog = false; // standard output or error: nothing to read back
    uint32_t sent = 0, total = 0;
    uint32_t firstSent = 0; // at the first report of the transfer
    std::chrono::steady_clock::time_point firstAt{}, lastAt{};
    int32_t storage = -1;
    bool skipped = false;              // not flashed: no scanner answered the probe
    bool logRefused = false;           // the log could not be opened: a file some other flash may hold
    std::atomic<bool> finished{false}; // its FlashScanner call has returned
    std::atomic<bool> cancelWhileRunning{false}; // the cancel came while it still ran
    DeviceOutcome outcome;
    std::string device; // the real path of the port
    EventStream* events = nullptr;
    std::mutex phaseMutex; // the phase is moved on by the flash thread and the log reader
    PhaseState phase;
    std::string phaseText;  // as last shown
    double plainTickAt = 0; // the last plain line of the reboot's wait
    double lastPhaseEventAt = 0;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Shows the phase and tells it on the event stream; under the device's phase lock.
void ShowPhaseLocked(Device* d, bool changed) {
    const double now = Now();
    const std::string text = PhaseText(d->phase, now);
    const bool waiting = d->phase.phase == Phase::Rebooting || d->phase.phase == Phase::Relinking;
    if (changed || (waiting && now - d->lastPhaseEventAt >= 10)) {
        d->lastPhaseEventAt = now;
        Json fields = {{"phase", PhaseName(d->phase.phase)}};
        if (waiting) {
            fields["elapsed_s"] = static_cast<long>(now - d->phase.rebootAt);
            fields["deadline_s"] = d->phase.deadline;
        }
        if (d->phase.phase == Phase::Relinking) {
            fields["relinked"] = d->phase.relinked;
            fields["scanners"] = d->phase.scanners;
        }
        d->events->Device("phase", d->port, d->device, fields);
    }
    if (text.empty() || text == d->phaseText) return;
    // Off a terminal the wait's seconds are told every 30 s, not every second.
    const bool tty = d->progress ? d->progress->OnTerminal() : d->board && d->board->OnTerminal();
    if (!tty && !changed && now - d->plainTickAt < 30) return;
    d->plainTickAt = now;
    d->phaseText = text;
    if (d->request->quiet) return;
    if (d->progress) d->progress->Status(text);
    if (d->board) d->board->State(d->row, text);
}

int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    auto* d = reinterpret_cast<Device*>(context);
    std::lock_guard<std::mutex> lock(d->phaseMutex);
    const bool changed = kind == FLASH_PROGRESS_BYTES
                             ? TakeBytes(static_cast<uint32_t>(a), static_cast<uint32_t>(b), Now(), &d->phase)
                             : TakeStorage(a, Now(), &d->phase);
    if (kind == FLASH_PROGRESS_BYTES)
        d->events->Progress(d->port, d->device, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    else
        d->events->Device("storage", d->port, d->device, {{"status", a}});
    if (changed && d->phase.phase == Phase::Sending)
        d->events->Device("phase", d->port, d->device, {{"phase", "sending"}});
    // The report itself is shown first: the phase it moves on to (storing, after the last
    // block) follows the last progress line, and takes the bar's place on a terminal.
    if (kind == FLASH_PROGRESS_BYTES) {
        const auto now = std::chrono::steady_clock::now();
        if (d->firstAt == std::chrono::steady_clock::time_point{} || static_cast<uint32_t>(a) < d->sent) {
            d->firstAt = now;
            d->firstSent = static_cast<uint32_t>(a);
        }
        d->lastAt = now;
        d->sent = static_cast<uint32_t>(a);
        d->total = static_cast<uint32_t>(b);
        if (d->progress) d->progress->Bytes(d->sent, d->total);
        if (d->board) d->board->Bytes(d->row, d->sent, d->total);
    } else if (kind == FLASH_PROGRESS_STORAGE) {
        d->storage = a;
        if (d->progress) d->progress->Storage(a);
        if (d->board)
            d->board->State(d->row, a == FLASH_STORAGE_STORED    ? "stored; rebooting"
                                    : a == FLASH_STORAGE_REFUSED ? "the scanner refused the image"
                                                                 : "no answer while storing");
    }
    if (changed && d->phase.phase != Phase::Sending) ShowPhaseLocked(d, true);
    return 0;
}

std::string FindPortAfterReboot(const Device& d) {
    const FlashRequest& r = *d.request;
    if (r.portAfterReboot) return r.portAfterReboot();
    // Every interface of the device shares its identity; the library's own rule tells the
    // scanner's node, and the same interface is preferred.
    if (d.interfaceType == FLASH_INTERFACE_USB_HID && !d.hidBefore.identity.empty())
        return NodeAfterReboot(d.hidBefore, d.hidAtStart, PresentHidNodes());
    return PortPresent(d.port) ? d.port : std::string();
}

// A node made anew by the reboot need not grant what the old one did (a chmod on the old
// node is gone with it): the library would refuse it on every pass until its deadline, so
// the user hears why at once.
// A node just made is closed until udev has applied its rules to it: only one that stays
// closed for kAccessGrace is told.
void TellAccessAfterReboot(Device& d, const std::string& node) {
    if (d.toldAccess || node.empty()) return;
    const bool hid = d.interfaceType == FLASH_INTERFACE_USB_HID;
    const std::string problem = AccessProblem(node, hid ? NodeKind::Hid : NodeKind::Serial);
    const auto now = std::chrono::steady_clock::now();
    if (problem.empty() || node != d.closedNode) {
        d.closedNode = problem.empty() ? std::string() : node;
        d.closedSince = now;
        return;
    }
    if (now - d.closedSince < kAccessGrace) return;
    d.toldAccess = true;
    if (d.progress) d.progress->Break();
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (d.board) d.board->Detach();
    std::fprintf(stderr, "plovant03: the scanner is back on '%s', but %s.\n", node.c_str(), problem.c_str());
    std::fflush(stderr);
}

int32_t OnAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
    auto* d = reinterpret_cast<Device*>(context);
    if (request != 1 || !buffer || capacity <= 1) return 1;
    std::wstring name;
    try {
        const std::string node = FindPortAfterReboot(*d);
        TellAccessAfterReboot(*d, node);
        name = Widen(node);
    } catch (...) {
        return 1;
    }
    if (name.empty() || name.size() >= static_cast<size_t>(capacity)) return 1;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    return 0;
}

// A refusal before the flash: its result line with its own reason.
int Refuse(std::FILE* out, int32_t code, const std::string& sentence) {
    Say(out, "Result %d (%s): %s\n", code, ResultName(code), sentence.c_str());
    return code;
}

// What can be told about a port before the library is asked; empty when nothing is wrong.
std::string CheckPort(const std::string& port, int32_t interfaceType) {
    const PortNode node = InspectPort(port);
    if (node.kind == PortNode::Missing)
        return "there is no port '" + port + "' (plovant03 list shows the ports found).";
    if (node.kind == PortNode::Unreachable)
        return "cannot reach the port '" + port + "': " + node.error + ".";
    if (node.kind == PortNode::NotDevice)
        return "'" + port + "' is not a device (plovant03 list shows the ports found).";
    const std::string& kind = node.subsystem;
    const bool hid = interfaceType == FLASH_INTERFACE_USB_HID;
    if (hid && kind == "tty")
        return "'" + port +
               "' is a serial port, not a HID device: flash it with --interface usb-serial or --interface "
               "rs232.";
    if (!hid && kind == "hidraw")
        return "'" + port + "' is a HID device, not a serial port: flash it with --interface hid.";
    if (!kind.empty() && kind != "tty" && kind != "hidraw")
        return "'" + port + "' is a " + kind + " device, neither a serial port nor a HID device.";
    const std::string problem = AccessProblem(port, hid ? NodeKind::Hid : NodeKind::Serial);
    if (!problem.empty()) return "cannot use '" + port + "': " + problem + ".";
    return {};
}

// What each port's log name carries: its base name (COM12 of \\.\COM12), or where two ports
// share one, their paths (a separator made '_'); a port named twice gets its place in the list
// as well. So no two devices of a run write the same log.
std::vector<std::string> LogTags(const std::vector<std::string>& ports) {
    auto base = [](const std::string& port) { return port.substr(port.find_last_of(kPathSeparators) + 1); };
    std::vector<std::string> tags;
    for (const std::string& port : ports) {
        const std::string b = base(port);
        const bool shared =
            std::count_if(ports.begin(), ports.end(), [&](const std::string& p) { return base(p) == b; }) > 1;
        std::string tag = b;
        if (shared) {
            const size_t first = port.find_first_not_of(kPathSeparators);
            tag = port.substr(first == std::string::npos ? 0 : first);
            for (char& c : tag)
                if (std::strchr(kPathSeparators, c)) c = '_';
        }
        tags.push_back(tag);
    }
    for (size_t i = 0; i < tags.size(); ++i)
        if (std::count(tags.begin(), tags.end(), tags[i]) > 1) tags[i] += "-" + std::to_string(i + 1);
    return tags;
}

// The log of one device: the asked-for file (with its tag from LogTags put in when there are
// several devices), or a file of ours to read the reason from.
void ChooseLog(const FlashRequest& r, bool several, const std::string& tag, Device* d) {
    const std::string& asked = r.logFile;
    if (asked == "-" || asked == "stdout" || asked == "/dev/stdout" || asked == "stderr" ||
        asked == "/dev/stderr") {
        d->logFile = asked;
        d->streamLog = true;
        return;
    }
    if (!asked.empty()) {
        d->logFile = asked;
        if (several) {
            const std::string& base = tag;
            const size_t slash = asked.find_last_of(kPathSeparators);
            const size_t dot = asked.rfind('.');
            const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
            d->logFile = hasExt ? asked.substr(0, dot) + "." + base + asked.substr(dot) : asked + "." + base;
        }
        return;
    }
    d->logFile = TempFile();
    d->tempLog = !d->logFile.empty(); // none: no reason then, the flash still runs
}

// Sets the tool up for its device; a sentence when a setting is refused.
std::string Configure(const FlashRequest& r, Device* d) {
    CFlashTool* tool = d->tool->get();
    if (!d->logFile.empty()) {
        const std::wstring name = Widen(d->logFile);
        FlashLogSettings log{FLASH_LOG_FILE, name.c_str(), d->tempLog ? FLASH_LOG_NORMAL : r.logLevel};
        if (tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log) != CUR_SUCCESS) {
            if (!d->tempLog) {
                d->logRefused = true;
                return "cannot open the log file '" + d->logFile + "'.";
            }
            RemoveFile(d->logFile);
            d->logFile.clear();
            d->tempLog = false;
        }
    }
    if (!r.settingsFile.empty()) {
        const std::wstring name = Widen(r.settingsFile);
        const int32_t rc = tool->SetSetting(CFS_FLASH_PROTOCOL_SETTINGS, const_cast<wchar_t*>(name.c_str()),
                                            static_cast<int32_t>((name.size() + 1) * sizeof(wchar_t)));
        if (rc == CUR_FAILURE) return "the settings file '" + r.settingsFile + "' must be named *.txt.";
        if (rc != CUR_SUCCESS)
            return "the settings file '" + r.settingsFile +
                   "' cannot be opened, or one of its lines is wrong (--log names the line).";
    }
    int32_t interfaceType = d->interfaceType;
    tool->SetSetting(CFS_INTERFACE, &interfaceType, sizeof interfaceType);
    const std::wstring port = Widen(d->port);
    const int32_t portSize = static_cast<int32_t>(std::max<size_t>(port.size(), 4));
    if (tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()), portSize) != CUR_SUCCESS)
        return "the library did not take the port name '" + d->port + "'.";
    if (d->interfaceType != FLASH_INTERFACE_USB_HID) {
        FlashSerialSettings line = HostLineSettings(r.baud);
        if (tool->SetSetting(CFS_WIN32_232_SETTINGS, &line, sizeof line) != CUR_SUCCESS)
            return "the library did not take the line settings for " + std::to_string(r.baud) + " baud.";
    }
    if (d->interfaceType == FLASH_INTERFACE_USB_HID) {
        d->hidBefore = ReadHidNode(d->port);
        d->hidAtStart = PresentHidNodes();
    }
    d->assist.callback = &OnAssist;
    d->assist.context = reinterpret_cast<intptr_t>(d);
    d->assist.enable = 1;
    tool->SetSetting(CFS_DLLASSIST_SETTINGS, &d->assist, sizeof d->assist);
    tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&OnProgress), sizeof(FlashProgressCallback));
    return {};
}

// The outcome of one device once its flash has returned (or was never started).
void Conclude(Device* d, int32_t rc, double seconds, const std::vector<uint32_t>& fileIds) {
    DeviceOutcome& o = d->outcome;
    o.port = d->port;
    o.interfaceName = InterfaceName(d->interfaceType);
    o.result = rc;
    o.seconds = seconds;
    o.bytesSent = d->sent;
    o.bytesTotal = d->total;
    const double transfer = std::chrono::duration<double>(d->lastAt - d->firstAt).count();
    o.bytesPerSecond = transfer > 0.001 && d->sent > d->firstSent ? (d->sent - d->firstSent) / transfer : 0;
    // A log this device could not open is not its own: what it holds is another's.
    if (!d->tempLog && !d->logRefused) o.logFile = d->logFile;
    if (d->tool && *d->tool && !d->logFile.empty() && !d->streamLog && !d->logRefused)
        o.logIncomplete = Plovant03LogIncomplete(d->tool->get()) != 0;
    LogFacts facts;
    if (!d->streamLog && !d->logRefused) facts = ReadLogFacts(d->logFile);
    o.product = facts.product;
    o.compatId = facts.compatId;
    o.scannerId = facts.scannerId;
    if (o.reason.empty()) o.reason = FailureReason(rc, facts, fileIds, d->sent, d->total, d->interfaceType);
}

std::string LogHint(const DeviceOutcome& o) {
    if (!o.logFile.empty()) return " (the log " + o.logFile + " has the full trail)";
    return " (--log FILE --log-level 3 records the full trail)";
}

} // namespace

int32_t InterfaceFromName(const std::string& name) {
    if (name == "rs232") return FLASH_INTERFACE_RS232;
    if (name == "usb-serial") return FLASH_INTERFACE_USB_SERIAL;
    if (name == "hid") return FLASH_INTERFACE_USB_HID;
    return -1;
}

const char* InterfaceName(int32_t interfaceType) {
    return interfaceType == FLASH_INTERFACE_USB_HID ? "hid"
           : interfaceType == FLASH_INTERFACE_RS232 ? "rs232"
                                                    : "usb-serial";
}

std::vector<uint32_t> FileCompatIds(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(path, size_t(1) << 31, &bytes, &error)) return {};
    const MocfInspection inspection = InspectMocf(bytes.data(), bytes.size());
    std::vector<uint32_t> ids;
    auto add = [&ids](const MocfIdList& list) {
        for (uint32_t id : list.ids)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    add(inspection.compatIds);
    for (const auto& image : inspection.images)
        add(image.contents.compatIds);
    return ids;
}

bool CheckFirmware(const std::string& path, int32_t* code, std::FILE* out, std::string* why) {
    std::string sentence;
    std::string error;
    const FileKind file = LookAtFile(path, &error);
    if (file == FileKind::CannotOpen) {
        sentence = "cannot open the firmware file '" + path + "': " + error + ".";
    } else {
        char reason[256];
        if (file != FileKind::Regular)
            sentence = "the firmware file '" + path + "' is not a regular file.";
        else if (Plovant03CheckFirmwareFile(Widen(path).c_str(), reason, sizeof reason) != CUR_SUCCESS)
            sentence = "'" + path + "' is refused before any port is opened: " + reason + ".";
    }
    if (sentence.empty()) return true;
    *code = CUR_FILE_ERROR;
    Refuse(out, *code, sentence);
    if (why) *why = sentence;
    return false;
}

int32_t RunStatus(const std::vector<int32_t>& results) {
    bool alike = true;
    int32_t common = -1;
    for (int32_t rc : results) {
        if (rc == CUR_SUCCESS) continue;
        if (common < 0) common = rc;
        alike = alike && rc == common;
    }
    if (common < 0) return CUR_SUCCESS;
    if (results.size() == 1) return results[0];
    return alike ? common : CUR_FAILURE;
}

namespace {

// One pass over the ports: every device flashed at once. Returns each device's outcome.
std::vector<DeviceOutcome> FlashOnce(const FlashRequest& r, const std::vector<std::string>& ports,
                                     const std::vector<std::string>& realDevices,
                                     const std::vector<int32_t>& types, const std::vector<std::string>& skips,
                                     int attempt, EventStream& events, bool* stop) {
    const bool several = r.several || ports.size() > 1;
    std::FILE* out = r.json ? stderr : stdout;
    std::vector<std::unique_ptr<Device>> devices;
    for (size_t i = 0; i < ports.size(); ++i) {
        auto d = std::make_unique<Device>();
        d->request = &r;
        d->row = i;
        d->port = ports[i];
        d->device = realDevices[i];
        d->events = &events;
        d->interfaceType = types[i];
        d->outcome.attempt = attempt;
        devices.push_back(std::move(d));
    }
    auto outcomeOf = [&](Device* d) {
        d->outcome.port = d->port;
        d->outcome.device = d->device;
        d->outcome.interfaceName = InterfaceName(d->interfaceType);
        return d->outcome;
    };
    // A refusal of the run before any flash (one device): its result line; every device's outcome.
    auto refuseAll = [&](int32_t code, const std::string& sentence) {
        Refuse(out, code, sentence);
        std::vector<DeviceOutcome> outcomes;
        for (auto& d : devices) {
            d->outcome.result = code;
            d->outcome.reason = sentence.substr(0, sentence.size() - (sentence.empty() ? 0 : 1));
            d->outcome.told = true;
            outcomes.push_back(outcomeOf(d.get()));
            events.Emit("result", OutcomeFields(outcomes.back()));
        }
        *stop = true;
        return outcomes;
    };

    for (auto& d : devices)
        if (d->row < skips.size() && !skips[d->row].empty()) {
            d->skipped = true;
            d->outcome.result = CUR_FAILURE;
            d->outcome.reason = skips[d->row];
        }

    // Port refusals: one device stops the run; among several, that device fails and the rest go on.
    for (auto& d : devices) {
        if (d->skipped) continue;
        const std::string refusal = CheckPort(d->port, d->interfaceType);
        if (refusal.empty()) continue;
        if (!several) return refuseAll(CUR_FAILURE, refusal);
        d->outcome.reason = refusal.substr(0, refusal.size() - 1);
        d->outcome.result = CUR_FAILURE;
    }

    // Where the compatibility would go unchecked the command refuses, unless told otherwise: the
    // flash's own gate decision over the identification's replies tells it before anything is sent.
    if (!r.force) {
        std::vector<CandidatePort> ask;
        std::vector<Device*> asked;
        for (auto& d : devices)
            if (d->outcome.result < 0) {
                ask.push_back({d->port, d->interfaceType});
                asked.push_back(d.get());
            }
        const std::vector<ProbedPort> probed =
            ask.empty() ? std::vector<ProbedPort>{} : ProbePorts(ask, r.baud, r.firmware);
        if (ProbeCancelled()) {
            const std::string why =
                "cancelled before the transfer; " +
                std::string(types[0] == FLASH_INTERFACE_USB_HID
                                ? "the HID device was closed"
                                : "the port was set back to its line settings and closed");
            if (!several) return refuseAll(CUR_CANCELLED, why + ".");
            for (Device* d : asked) {
                d->outcome.result = CUR_CANCELLED;
                d->outcome.reason = why;
            }
            *stop = true;
        }
        for (size_t i = 0; i < probed.size() && !ProbeCancelled(); ++i) {
            const Plan plan = MakePlan(probed[i], asked[i]->device, {}, false);
            if (!plan.unchecked) continue;
            if (!several) return refuseAll(CUR_NOT_SUPPORTED, UncheckedRefusal() + ".");
            asked[i]->outcome.result = CUR_NOT_SUPPORTED;
            asked[i]->outcome.reason = UncheckedRefusal();
        }
    }

    // Before any thread starts, so that the signals reach only the signal thread.
    SignalEvents signals;
    const std::vector<std::string> logTags = LogTags(ports);
    for (auto& d : devices) {
        if (d->outcome.result >= 0) continue;
        d->tool = std::make_unique<Tool>();
        if (!*d->tool) {
            if (!several) return refuseAll(CUR_FAILURE, "the library could not create a flash tool.");
            d->outcome.result = CUR_FAILURE;
            d->outcome.reason = "the library could not create a flash tool";
            continue;
        }
        ChooseLog(r, several, logTags[d->row], d.get());
        const std::string refused = Configure(r, d.get());
        if (!refused.empty()) {
            if (d->tempLog) RemoveFile(d->logFile);
            if (!several) return refuseAll(CUR_FAILURE, refused);
            d->outcome.result = CUR_FAILURE;
            d->outcome.reason = refused.substr(0, refused.size() - 1);
        }
    }

    std::vector<std::string> names;
    for (auto& d : devices)
        names.push_back(d->port);
    Progress progress(out);
    Board board(out, names);
    for (auto& d : devices) {
        if (r.quiet) continue;
        if (several)
            d->board = &board;
        else
            d->progress = &progress;
    }

    NoticePrompt prompt(r.yes);
    // -q: the notice answered by --yes is told on standard error, away from the result lines.
    prompt.YesOutput(r.quiet ? stderr : out);
    if (several) prompt.BeforeWriting([&board] { board.Detach(); });
    prompt.Install();
    std::atomic<bool> cancelled{false};
    signals.Watch([&](int signo, int count) {
        if (count == 1) {
            cancelled = true;
            for (auto& d : devices) {
                std::lock_guard<std::mutex> lock(d->toolMutex);
                if (!d->tool || !*d->tool) continue;
                if (!d->finished) d->cancelWhileRunning = true;
                int32_t cancel = 1;
                d->tool->get()->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
            }
            const bool asking = prompt.Interrupt();
            progress.Break();
            std::lock_guard<std::mutex> lock(OutputMutex());
            board.Detach();
            std::fprintf(
                stderr,
                "%splovant03: cancelling (%s); the library stops at its next step, sets the port back "
                "and closes it (Ctrl-C again quits at once).\n",
                asking ? "\n" : "", SignalName(signo));
            std::fflush(stderr);
        } else {
            Say(stderr, "\nplovant03: interrupted again; quitting without waiting for the library "
                        "(the port may keep the flash's line settings).\n");
            std::_Exit(128 + SIGINT);
        }
    });

    const std::wstring firmware = Widen(r.firmware);
    if (!r.quiet) {
        if (several)
            Say(out, "Flashing %s into %zu scanners...\n", r.firmware.c_str(), devices.size());
        else
            Say(out, "Flashing %s into the scanner on %s (%s)...\n", r.firmware.c_str(),
                devices[0]->port.c_str(),
                devices[0]->interfaceType == FLASH_INTERFACE_USB_HID ? "USB HID"
                : devices[0]->interfaceType == FLASH_INTERFACE_RS232 ? "RS-232"
                                                                     : "USB serial");
    }
    const std::vector<uint32_t> fileIds = FileCompatIds(r.firmware);
    // A device's outcome, once its flash has returned or was never started; its result event.
    auto conclude = [&](Device* d, int32_t rc, double seconds) {
        // A cancel cuts the library's waits short: a flash that fails once it was asked for is
        // cancelled; one that had failed before keeps its own result and reason.
        const bool ran = d->outcome.result < 0;
        if (rc == CUR_FAILURE && d->cancelWhileRunning && ran) rc = CUR_CANCELLED;
        Conclude(d, rc, seconds, fileIds);
        d->outcome.device = d->device;
        {
            std::lock_guard<std::mutex> lock(d->toolMutex);
            d->tool.reset(); // the log file is closed and whole now
        }
        LogFacts facts;
        if (ran && !d->streamLog && !d->logRefused) facts = ReadLogFacts(d->logFile);
        if (d->tempLog) RemoveFile(d->logFile);
        DeviceOutcome& o = d->outcome;
        o.image = ran ? facts.image : -1;
        o.target = !ran || facts.target == 0 ? "" : facts.target == 20 ? "scanner" : "device";
        o.flashed = rc == CUR_SUCCESS && ran;
        o.retryable = ran && RetryWorthy(rc, facts);
        events.Emit("result", OutcomeFields(o));
    };

    // Whose log the follower reads: decided before any flash thread may let go of its tool.
    std::vector<bool> followed;
    for (auto& d : devices)
        followed.push_back(d->tool && !d->logFile.empty() && !d->streamLog);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
        Device* d = devices[i].get();
        if (d->outcome.result >= 0) {
            if (!r.quiet) board.State(i, (d->skipped ? "" : "refused: ") + d->outcome.reason);
            continue;
        }
        if (several && !r.quiet) board.State(i, "identifying");
        threads.emplace_back([d, &firmware, &board, &conclude, several, i, &r] {
            {
                std::lock_guard<std::mutex> lock(d->phaseMutex);
                if (Advance(Phase::Opening, Now(), &d->phase)) ShowPhaseLocked(d, true);
            }
            const auto start = std::chrono::steady_clock::now();
            const int32_t rc = d->tool->get()->FlashScanner(reinterpret_cast<intptr_t>(d), firmware.c_str());
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            {
                // A corded scanner's loop ends at once once it answers: the port's closing was the last step.
                std::lock_guard<std::mutex> lock(d->phaseMutex);
                if (rc == CUR_SUCCESS && Advance(Phase::Closing, Now(), &d->phase)) ShowPhaseLocked(d, true);
            }
            d->finished = true;
            if (several && !r.quiet)
                board.State(i, std::string(rc == CUR_SUCCESS ? "done" : "failed") + ": result " +
                                   std::to_string(rc) + " (" + ResultName(rc) + ")");
            conclude(d, rc, seconds);
        });
    }
    // The log each library writes tells the phases between the reports of its callback.
    std::atomic<bool> flashesDone{false};
    std::thread follower([&] {
        std::vector<std::unique_ptr<LogTail>> tails;
        for (size_t i = 0; i < devices.size(); ++i)
            tails.push_back(followed[i] ? std::make_unique<LogTail>(devices[i]->logFile) : nullptr);
        while (!flashesDone) {
            for (size_t i = 0; i < devices.size(); ++i) {
                Device* d = devices[i].get();
                if (!tails[i] || d->finished) continue;
                std::lock_guard<std::mutex> lock(d->phaseMutex);
                bool changed = false;
                tails[i]->Poll([&](const std::string& line) {
                    changed = TakePhaseLine(line, Now(), &d->phase) || changed;
                });
                ShowPhaseLocked(d, changed);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto& t : threads)
        t.join();
    flashesDone = true;
    follower.join();
    signals.Stop();
    prompt.Uninstall();
    progress.Break();
    if (several && !r.quiet) board.Finish();
    if (cancelled) *stop = true;

    std::vector<DeviceOutcome> outcomes;
    for (auto& d : devices) {
        if (!d->finished) conclude(d.get(), d->outcome.result, 0);
        outcomes.push_back(d->outcome);
    }
    return outcomes;
}

std::string SuccessLine(const DeviceOutcome& o) {
    char text[512];
    const std::string image = o.image >= 0 ? "image " + std::to_string(o.image) : "the image";
    const std::string target = o.target == "scanner" ? "the linked scanner" : "the device";
    std::snprintf(text, sizeof text, "%.1f s, %u bytes at %s/s, %s into %s%s", o.seconds, o.bytesSent,
                  HumanBytes(o.bytesPerSecond).c_str(), image.c_str(), target.c_str(),
                  o.product.empty() ? "" : (" (" + o.product + ")").c_str());
    return text;
}

} // namespace

int32_t RunFlash(const FlashRequest& r) {
    std::vector<std::string> ports = r.ports;
    if (ports.empty()) ports.push_back(r.port);
    std::vector<int32_t> types;
    std::vector<std::string> devices;
    for (size_t i = 0; i < ports.size(); ++i) {
        types.push_back(i < r.interfaceTypes.size() ? r.interfaceTypes[i] : r.interfaceType);
        devices.push_back(RealDevice(ports[i]));
    }
    const bool several = ports.size() > 1;
    std::FILE* out = r.json ? stderr : stdout;
    EventStream events(r.json);
    const Json file = events.On() ? FileJson(r.firmware) : Json();
    events.Emit("start", {{"file", file}, {"ports", ports}, {"dry_run", r.dryRun}});

    std::vector<DeviceOutcome> final(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        final[i].port = ports[i];
        final[i].device = devices[i];
        final[i].interfaceName = InterfaceName(types[i]);
    }
    std::vector<Json> planFields;
    bool pasteBack = true;
    auto finish = [&](int32_t status) {
        Json list = Json::array();
        std::vector<std::string> failed;
        for (size_t i = 0; i < final.size(); ++i) {
            if (r.dryRun && i < planFields.size()) {
                list.push_back(planFields[i]);
                if (!planFields[i].at("fits").get<bool>()) failed.push_back(ports[i]);
                continue;
            }
            list.push_back(OutcomeFields(final[i]));
            if (final[i].result != CUR_SUCCESS) failed.push_back(ports[i]);
        }
        const std::string retry = PortArguments(failed);
        if (!r.dryRun && !failed.empty() && several && pasteBack)
            Say(out, "Still failed: %s\n", retry.c_str());
        events.Emit("summary", {{"file", file},
                                {"dry_run", r.dryRun},
                                {"devices", list},
                                {"failed", failed},
                                {"retry_command", retry},
                                {"exit", status}});
        return status;
    };
    auto refuseAll = [&](int32_t code, const std::string& sentence, bool retryable = true) {
        pasteBack = retryable;
        for (auto& o : final) {
            o.result = code;
            o.reason = sentence.substr(0, sentence.size() - (sentence.empty() ? 0 : 1));
            events.Emit("result", OutcomeFields(o));
        }
        return finish(code);
    };

    // Two names of one device would have the second flash find the port held by the first.
    if (const std::string twice = DuplicateDevice(ports, devices); !twice.empty()) {
        Say(stderr, "plovant03 flash: %s; nothing was opened.\n", twice.c_str());
        return refuseAll(kUsageExit, twice + ".", false);
    }
    int32_t fileCode = 0;
    std::string refusedWhy;
    if (!CheckFirmware(r.firmware, &fileCode, out, &refusedWhy)) return refuseAll(fileCode, refusedWhy);

    if (r.dryRun) {
        std::vector<CandidatePort> ask;
        for (size_t i = 0; i < ports.size(); ++i)
            ask.push_back({ports[i], types[i]});
        const DryRunOutcome dry =
            DryRun(ask, devices, r.skipReasons, r.baud, r.firmware, r.force, events, out);
        planFields = dry.fields;
        return finish(dry.status);
    }

    std::vector<size_t> pending;
    for (size_t i = 0; i < ports.size(); ++i)
        pending.push_back(i);
    FlashRequest pass = r;
    pass.several = several;
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> passPorts, passDevices, passSkips;
        std::vector<int32_t> passTypes;
        for (size_t i : pending) {
            passPorts.push_back(ports[i]);
            passDevices.push_back(devices[i]);
            passTypes.push_back(types[i]);
            passSkips.push_back(i < r.skipReasons.size() && attempt == 1 ? r.skipReasons[i] : "");
        }
        bool stop = false;
        const std::vector<DeviceOutcome> outcomes =
            FlashOnce(pass, passPorts, passDevices, passTypes, passSkips, attempt, events, &stop);
        std::vector<size_t> again;
        for (size_t k = 0; k < outcomes.size(); ++k) {
            final[pending[k]] = outcomes[k];
            if (outcomes[k].retryable) again.push_back(pending[k]);
        }
        if (several) {
            Say(out, "\n");
            PrintSummary(out, outcomes);
        }
        for (const DeviceOutcome& o : outcomes) {
            if (o.result == CUR_SUCCESS) continue;
            if (several) Say(out, "%s: %s%s.\n", o.port.c_str(), o.reason.c_str(), LogHint(o).c_str());
        }
        if (!several && !outcomes[0].told) {
            const DeviceOutcome& o = outcomes[0];
            // A result other than success says what went wrong, once, instead of the list of what
            // can go wrong.
            if (o.result != CUR_SUCCESS && !o.reason.empty())
                Say(out, "Result %d (%s): %s%s.\n", o.result, ResultName(o.result), o.reason.c_str(),
                    o.result == CUR_FAILURE ? LogHint(o).c_str() : "");
            else if (o.result == CUR_SUCCESS)
                Say(out,
                    "Result 0 (CUR_SUCCESS): the firmware is written and the scanner is back on line: %s.\n",
                    SuccessLine(o).c_str());
            else
                Say(out, "Result %d (%s): %s\n", o.result, ResultName(o.result), FlashResultText(o.result));
        }
        for (const DeviceOutcome& o : outcomes)
            if (o.logIncomplete)
                Say(stderr, "plovant03: the log %s could not be written whole (is the disk full?).\n",
                    o.logFile.c_str());
        if (stop || again.empty() || attempt > r.retries) break;
        Say(out, "Retrying %zu port%s that failed for a reason worth another try (attempt %d of %d)...\n",
            again.size(), again.size() == 1 ? "" : "s", attempt + 1, r.retries + 1);
        pending = again;
    }
    std::vector<int32_t> results;
    for (const DeviceOutcome& o : final)
        results.push_back(o.result);
    return finish(RunStatus(results));
}

} // namespace cli
