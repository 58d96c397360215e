/*
 * Checks one flash request, sets up the library's tool for it and runs the flash on the calling
 * thread, returning the result code. RunFlash first turns away a bad file or port, then hands over
 * the log, protocol, port and line settings and two callbacks. Both callbacks reach the same
 * Session: one feeds the progress display, the other tells the library under which name the device
 * came back after its reboot. A signal handler shares the tool, the prompt and the progress
 * display with the flash.
 */
#include "flash_run.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "list_hid.h"
#include "node_access.h"
#include "plovant03/plovant03.h"
#include "progress.h"
#include "prompt.h"
#include "signals.h"
#include "util.h"

namespace cli {
namespace {

constexpr uint32_t kFBinary = 0x0001;
constexpr uint32_t kDtrEnable = 0x0010; // fDtrControl = DTR_CONTROL_ENABLE
constexpr uint32_t kRtsEnable = 0x1000; // fRtsControl = RTS_CONTROL_ENABLE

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

// The kernel's name for the kind of a character device: "tty", "hidraw", ... or empty.
std::string DeviceSubsystem(const struct stat& st) {
    // A device 188:0 is looked up as /sys/dev/char/188:0/subsystem, a link whose last path
    // component names the subsystem.
    const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept back for the one set below.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Pseudo-terminal slaves have no sysfs entry; their majors are fixed.
    if (n <= 0) return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143 ? "tty" : "";
    target[n] = 0;
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// The state the callbacks see.
struct Session {
    const FlashRequest* request = nullptr;
    Progress* progress = nullptr;
    HidNodeInfo hidBefore; // the HID node before the device's reboot
    bool toldAccess = false; // the user was told the node after the reboot is closed to them
    FlashDllAssistSettings assist{};
};

// Byte counts arrive as signed 32-bit values and are cast back to unsigned, so a count above
// 2147483647 keeps its value. Other kinds are ignored. The return is 0 in every case; a cancel
// goes through CFS_CANCELIO instead.
int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    auto* session = reinterpret_cast<Session*>(context);
    if (kind == FLASH_PROGRESS_BYTES)
        session->progress->Bytes(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    else if (kind == FLASH_PROGRESS_STORAGE)
        session->progress->Storage(a);
    return 0;
}

// An empty result means the device is still away, and OnAssist then answers 1. The request's own
// function wins; a HID device is looked for by the identity read before the flash, as its node may
// come back under another number; otherwise the old name only has to exist again, whether or not
// it can be opened.
std::string FindPortAfterReboot(const Session& session) {
    const FlashRequest& r = *session.request;
    if (r.portAfterReboot) return r.portAfterReboot();
    // Every interface of the device shares its identity; the library's own rule tells the
    // scanner's node, and the same interface is preferred.
    if (r.interfaceType == FLASH_INTERFACE_USB_HID && !session.hidBefore.identity.empty())
        return NodeAfterReboot(session.hidBefore, PresentHidNodes());
    return access(r.port.c_str(), F_OK) == 0 ? r.port : std::string();
}

// A node made anew by the reboot need not grant what the old one did (a chmod on the old
// node is gone with it): the library would refuse it on every pass until its deadline, so
// the user hears why at once.
void TellAccessAfterReboot(Session& session, const std::string& node) {
    // The flag is set only once a problem was found, so a node that passes is checked again on the
    // next call.
    if (session.toldAccess || node.empty()) return;
    const bool hid = session.request->interfaceType == FLASH_INTERFACE_USB_HID;
    const std::string problem = AccessProblem(node, hid ? NodeKind::Hid : NodeKind::Serial);
    if (problem.empty()) return;
    session.toldAccess = true;
    session.progress->Break();
    Say(stderr, "plovant03: the scanner is back on '%s', but %s.\n", node.c_str(), problem.c_str());
}

// Answers request 1 only: 0 with the device's name in buffer, 1 when there is none to give. The
// capacity has to cover the terminator: /dev/ttyUSB0 has 12 characters, so 13 is enough and 12 is
// refused.
int32_t OnAssist(intptr_t context, int32_t request, wchar_t* buffer, int32_t capacity) {
    auto* session = reinterpret_cast<Session*>(context);
    if (request != 1 || !buffer || capacity <= 1) return 1;
    std::wstring name;
    // The caller is the library, so no exception from the lookup or an allocation may leave this
    // function.
    try {
        const std::string node = FindPortAfterReboot(*session);
        TellAccessAfterReboot(*session, node);
        name = Widen(node);
    } catch (...) {
        return 1;
    }
    if (name.empty() || name.size() >= static_cast<size_t>(capacity)) return 1;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    return 0;
}

int Refuse(int32_t code, const std::string& sentence) {
    Say(stderr, "plovant03: %s\n", sentence.c_str());
    Say(stdout, "Result %d (%s): %s\n", code, ResultName(code), FlashResultText(code));
    return code;
}

// What can be told before the library is asked: the file, the port and its kind.
int32_t CheckRequest(const FlashRequest& r) {
    // The function returns -1 when nothing speaks against the flash; RunFlash takes zero and above
    // as a refusal. The type is read from the open descriptor, so it is that of the very file that
    // could be opened.
    const int fd = open(r.firmware.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Refuse(CUR_FILE_ERROR,
                      "cannot open the firmware file '" + r.firmware + "': " + std::strerror(errno) + ".");
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return Refuse(CUR_FILE_ERROR, "the firmware file '" + r.firmware + "' is not a regular file.");

    if (stat(r.port.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Refuse(CUR_FAILURE,
                          "there is no port '" + r.port + "' (plovant03 list shows the ports found).");
        return Refuse(CUR_FAILURE, "cannot reach the port '" + r.port + "': " + std::strerror(errno) + ".");
    }
    if (!S_ISCHR(st.st_mode))
        return Refuse(CUR_FAILURE,
                      "'" + r.port + "' is not a device (plovant03 list shows the ports found).");
    // An empty kind, when sysfs tells nothing, is not refused: it passes the three tests below and
    // leaves the decision to AccessProblem.
    const std::string kind = DeviceSubsystem(st);
    const bool hid = r.interfaceType == FLASH_INTERFACE_USB_HID;
    if (hid && kind == "tty")
        return Refuse(CUR_FAILURE, "'" + r.port +
                                       "' is a serial port, not a HID device: flash it with "
                                       "--interface usb-serial or --interface rs232.");
    if (!hid && kind == "hidraw")
        return Refuse(CUR_FAILURE,
                      "'" + r.port + "' is a HID device, not a serial port: flash it with --interface hid.");
    if (!kind.empty() && kind != "tty" && kind != "hidraw")
        return Refuse(CUR_FAILURE,
                      "'" + r.port + "' is a " + kind + " device, neither a serial port nor a HID device.");
    const std::string problem = AccessProblem(r.port, hid ? NodeKind::Hid : NodeKind::Serial);
    if (!problem.empty()) return Refuse(CUR_FAILURE, "cannot use '" + r.port + "': " + problem + ".");
    return -1;
}

} // namespace

int32_t InterfaceFromName(const std::string& name) {
    if (name == "rs232") return FLASH_INTERFACE_RS232;
    if (name == "usb-serial") return FLASH_INTERFACE_USB_SERIAL;
    if (name == "hid") return FLASH_INTERFACE_USB_HID;
    return -1;
}

int32_t RunFlash(const FlashRequest& r) {
    const int32_t refused = CheckRequest(r);
    if (refused >= 0) return refused;

    // Before any thread starts, so that Ctrl-C reaches only the signal thread.
    SignalEvents signals;
    Tool tool;
    if (!tool) return Refuse(CUR_FAILURE, "the library could not create a flash tool.");

    // The log comes first, so that an error in the settings file below can be found in it.
    if (!r.logFile.empty()) {
        const std::wstring name = Widen(r.logFile);
        FlashLogSettings log{FLASH_LOG_FILE, name.c_str(), r.logLevel};
        if (tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log) != CUR_SUCCESS)
            return Refuse(CUR_FAILURE, "cannot open the log file '" + r.logFile + "'.");
    }
    if (!r.settingsFile.empty()) {
        const std::wstring name = Widen(r.settingsFile);
        // The size is in bytes and takes in the terminator: a.txt gives (5 + 1) * 4 = 24 with
        // Linux's 4-byte wchar_t.
        const int32_t rc = tool->SetSetting(CFS_FLASH_PROTOCOL_SETTINGS, const_cast<wchar_t*>(name.c_str()),
                                            static_cast<int32_t>((name.size() + 1) * sizeof(wchar_t)));
        if (rc == CUR_FAILURE)
            return Refuse(rc, "the settings file '" + r.settingsFile + "' must be named *.txt.");
        if (rc != CUR_SUCCESS)
            return Refuse(rc, "the settings file '" + r.settingsFile +
                                  "' cannot be opened, or one of its lines is wrong (--log names the line).");
    }
    int32_t interfaceType = r.interfaceType;
    tool->SetSetting(CFS_INTERFACE, &interfaceType, sizeof interfaceType);
    const std::wstring port = Widen(r.port);
    const int32_t portSize = static_cast<int32_t>(std::max<size_t>(port.size(), 4));
    if (tool->SetSetting(CFS_PORTFILENAME, const_cast<wchar_t*>(port.c_str()), portSize) != CUR_SUCCESS)
        return Refuse(CUR_FAILURE, "the library did not take the port name '" + r.port + "'.");
    if (r.interfaceType != FLASH_INTERFACE_USB_HID) {
        FlashSerialSettings line = HostLineSettings(r.baud);
        if (tool->SetSetting(CFS_WIN32_232_SETTINGS, &line, sizeof line) != CUR_SUCCESS)
            return Refuse(CUR_FAILURE, "the library did not take the line settings for " +
                                           std::to_string(r.baud) + " baud.");
    }

    Progress progress(stdout);
    Session session;
    session.request = &r;
    session.progress = &progress;
    // Read now, since after the reboot the old node may be gone and there would be nothing to
    // compare the new nodes with.
    if (r.interfaceType == FLASH_INTERFACE_USB_HID) session.hidBefore = ReadHidNode(r.port);
    session.assist.callback = &OnAssist;
    session.assist.context = reinterpret_cast<intptr_t>(&session);
    session.assist.enable = 1;
    tool->SetSetting(CFS_DLLASSIST_SETTINGS, &session.assist, sizeof session.assist);
    // The function's address itself is passed, not a pointer to a variable holding it. Its context
    // is the first argument of FlashScanner, whereas OnAssist gets the one in the assist settings.
    tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&OnProgress), sizeof(FlashProgressCallback));

    NoticePrompt prompt(r.yes);
    prompt.Install();
    CFlashTool* flashTool = tool.get();
    // The cancel is requested before the prompt is interrupted, so that a flash waiting on the
    // question finds it already set when it goes on. FlashScanner then returns and RunFlash ends
    // the normal way.
    signals.Watch([&](int, int count) {
        if (count == 1) {
            int32_t cancel = 1;
            flashTool->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
            const bool asking = prompt.Interrupt();
            progress.Break();
            Say(stderr,
                "%splovant03: cancelling; the library stops at its next step, sets the port back and "
                "closes it (Ctrl-C again quits at once).\n",
                asking ? "\n" : "");
        } else {
            Say(stderr, "\nplovant03: interrupted again; quitting without waiting for the library "
                        "(the port may keep the flash's line settings).\n");
            // _exit skips the destructors, so the tool gets no chance to clean up; the status is
            // 128 + 2 = 130 for whichever signal came.
            _exit(128 + SIGINT);
        }
    });

    Say(stdout, "Flashing %s into the scanner on %s (%s)...\n", r.firmware.c_str(), r.port.c_str(),
        r.interfaceType == FLASH_INTERFACE_USB_HID ? "USB HID"
        : r.interfaceType == FLASH_INTERFACE_RS232 ? "RS-232"
                                                   : "USB serial");
    const std::wstring firmware = Widen(r.firmware);
    const int32_t rc = tool->FlashScanner(reinterpret_cast<intptr_t>(&session), firmware.c_str());
    // The handler refers to the tool, prompt and progress, and signals, declared before them,
    // would be destroyed after them, so it must be stopped while they still exist.
    signals.Stop();
    prompt.Uninstall();
    progress.Break();
    Say(stdout, "Result %d (%s): %s\n", rc, ResultName(rc), FlashResultText(rc));
    return rc;
}

} // namespace cli
