// The win32 backend on its own: serial reads and the DSR wait on a COM port whose device model
// runs behind a pseudo-terminal, the hidden window of the HID removal watcher, HID handles
// without a device, log files and threads, and the asctime text of the log banners.
//
//   platform_test WORKDIR [PORT]   PORT: a COM port above COM9 with a USB virtual COM port
//                                  device behind it
#include "platform/win32/win32_platform.h"

#include "log/log.h"

#include <dbt.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

namespace {

using plat::Handle;
using plat::kInvalidHandle;

int g_passed = 0;
int g_failed = 0;

bool Check(bool ok, const char* what, int line, const std::string& detail = std::string()) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED line %d: %s\n", line, what);
        if (!detail.empty()) std::printf("  %s\n", detail.c_str());
    }
    return ok;
}
#define CHECK(cond) Check((cond), #cond, __LINE__)
#define CHECK_MSG(cond, msg) Check((cond), #cond, __LINE__, (msg))

plat::Platform& P() {
    return plat::Native();
}

// --- serial

// Opens at the flash-time line (the device's until its reboot), or at the given speed, 8N1.
Handle OpenConfigured(const wchar_t* port, uint32_t baud = 115200) {
    const Handle h = P().SerialOpen(port);
    if (h == kInvalidHandle) return h;
    FlashCommTimeouts t{0xFFFFFFFFu, 0, 0, 0, 0};
    FlashDcb d{};
    d.DCBlength = 28;
    d.BaudRate = baud;
    d.flags = 0x1011;
    d.ByteSize = 8;
    CHECK(P().SerialSetTimeouts(h, t));
    CHECK(P().SerialSetupComm(h, 25600, 8192));
    CHECK(P().SerialSetState(h, d));
    return h;
}

// Sends a device command (paced at 10 ms a byte when asked); returns what came back before a
// quiet gap of 300 ms.
std::string Ask(Handle h, const std::string& command, bool paced = false) {
    const std::string frame = "\x16M\r" + command;
    uint32_t written = 0;
    if (paced) {
        for (char c : frame) {
            CHECK(P().SerialWrite(h, &c, 1, &written) && written == 1);
            P().Sleep(10);
        }
    } else {
        CHECK(P().SerialWrite(h, frame.data(), static_cast<uint32_t>(frame.size()), &written));
        CHECK(written == frame.size());
    }
    std::string reply;
    char buf[64];
    uint32_t got = 0;
    while (reply.size() < 4096 && P().SerialRead(h, buf, sizeof buf, &got, 300) && got != 0)
        reply.append(buf, got);
    return reply;
}

void CheckSerialNames(const std::wstring& workdir, const std::wstring& port) {
    struct Case {
        const wchar_t* name;
        const wchar_t* opened;
    };
    const Case cases[] = {
        {L"COM12", L"\\\\.\\COM12"},
        {L"com3", L"\\\\.\\com3"},
        {L"CoM123", L"\\\\.\\CoM123"},
        {L"\\\\.\\COM12", L"\\\\.\\COM12"},
        {L"COM", L"COM"},
        {L"COM12x", L"COM12x"},
        {L"COMx1", L"COMx1"},
        {L"C:\\dev\\COM12", L"C:\\dev\\COM12"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        const std::wstring got = plat::win32::SerialDeviceName(c.name);
        CHECK_MSG(got == c.opened, std::string(got.begin(), got.end()));
    }

    // The port is above COM9: it opens under its bare name (as hosts pass it), prefixed, and
    // in lower case.
    const std::wstring lower = L"com" + port.substr(3);
    for (const std::wstring& name : {port, L"\\\\.\\" + port, lower}) {
        const Handle h = P().SerialOpen(name.c_str());
        CHECK_MSG(h != kInvalidHandle,
                  std::string(name.begin(), name.end()) + ": error " + std::to_string(P().LastError()));
        if (h != kInvalidHandle) P().SerialClose(h);
    }
    CHECK(P().SerialOpen(L"COM250") == kInvalidHandle);
    const uint32_t missing = P().LastError();
    CHECK(missing != 0);
    // Its native reason: the same code, and the system's text of it on one line.
    const plat::NativeError reason = P().LastNativeError();
    CHECK(reason.code == missing);
    CHECK_MSG(!reason.text.empty() && reason.text.find_first_of("\r\n") == std::string::npos &&
                  reason.text.back() != ' ' && reason.text != "error " + std::to_string(missing),
              reason.text);
    CHECK(P().LastError() == missing);
    // A name that only starts like a port is a file name: a file of that name opens as it is.
    const std::wstring file = port + L"x";
    wchar_t old[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, old);
    CHECK(SetCurrentDirectoryW(workdir.c_str()));
    if (std::FILE* f = _wfopen(file.c_str(), L"wb")) std::fclose(f);
    const Handle h = P().SerialOpen(file.c_str());
    CHECK_MSG(h != kInvalidHandle, "error " + std::to_string(P().LastError()));
    if (h != kInvalidHandle) P().SerialClose(h);
    DeleteFileW(file.c_str());
    SetCurrentDirectoryW(old);
}

void CheckSerial(const std::wstring& port) {
    const Handle h = OpenConfigured(port.c_str());
    if (!CHECK_MSG(h != kInvalidHandle, "error " + std::to_string(P().LastError()))) return;
    FlashDcb back{};
    CHECK(P().SerialGetState(h, &back));
    CHECK(back.BaudRate == 115200 && back.ByteSize == 8 && back.Parity == 0 && back.StopBits == 0);

    // Nothing there: an immediate read finds nothing; a read with a wait waits for it.
    char c = 0;
    uint32_t got = 99;
    CHECK(P().SerialRead(h, &c, 1, &got, 0));
    CHECK(got == 0);
    uint32_t start = P().TickCount();
    CHECK(P().SerialRead(h, &c, 1, &got, 200));
    CHECK(got == 0);
    CHECK_MSG(P().TickCount() - start >= 150, std::to_string(P().TickCount() - start) + " ms");

    // A reply ends the wait as soon as its first byte is there.
    const std::string frame = "\x16M\rCOMPID?.";
    uint32_t written = 0;
    CHECK(P().SerialWrite(h, frame.data(), static_cast<uint32_t>(frame.size()), &written));
    start = P().TickCount();
    CHECK(P().SerialRead(h, &c, 1, &got, 10000));
    CHECK(got == 1 && c == 'C');
    CHECK_MSG(P().TickCount() - start < 5000, std::to_string(P().TickCount() - start) + " ms");
    std::string rest;
    char buf[32];
    while (P().SerialRead(h, buf, sizeof buf, &got, 300) && got != 0)
        rest.append(buf, got);
    CHECK_MSG(rest == "OMPID1\x06.", rest);
    // The caller's time-outs are back in force: immediate reads again.
    CHECK(P().SerialRead(h, &c, 1, &got, 0) && got == 0);

    uint32_t queued = 99;
    CHECK(P().SerialOutQueue(h, &queued));
    CHECK(queued == 0);
    CHECK(P().SerialFlush(h));
    CHECK(P().SerialPurge(h, plat::kPurgeAll));

    // The DSR wait: refused without EV_DSR, bounded with it, ended by the device leaving.
    uint32_t events = 99;
    CHECK(P().SerialSetCommMask(h, 0));
    CHECK(!P().SerialWaitCommEvent(h, &events, 100));
    CHECK(P().LastError() == ERROR_INVALID_PARAMETER);
    CHECK(P().SerialSetCommMask(h, plat::kEvDsr));
    CHECK(!P().SerialWaitCommEvent(h, &events, 100));
    CHECK(P().LastError() == ERROR_TIMEOUT);
    CHECK(events == 0);
    CHECK_MSG(Ask(h, "RESET_.", true) == "RESET_\x06.", "the device reboots after answering");
    CHECK(P().SerialWaitCommEvent(h, &events, 10000));
    CHECK(events == plat::kEvDsr);
    P().SerialClose(h);

    // Back under the same name.
    Handle again = kInvalidHandle;
    for (int i = 0; i < 100 && again == kInvalidHandle; ++i) {
        P().Sleep(50);
        again = OpenConfigured(port.c_str(), 9600);
    }
    if (!CHECK(again != kInvalidHandle)) return;
    CHECK_MSG(Ask(again, "COMPID?.") == "COMPID1\x06.", "after the reboot, at its own 9600 8N1");
    P().SerialClose(again);
}

// --- HID handles without a device

void CheckHidWithoutDevice() {
    const wchar_t* path = L"\\\\?\\hid#vid_0000&pid_0000#0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    CHECK(P().HidOpen(path, false) == kInvalidHandle);
    CHECK(P().HidOpen(path, true) == kInvalidHandle);
    CHECK(P().LastError() != 0);
    // What the monitor's probe meets once the link is closed.
    uint16_t vendor = 0, product = 0;
    CHECK(!P().HidGetAttributes(kInvalidHandle, &vendor, &product));
    char report[64] = {};
    uint32_t written = 7;
    CHECK(P().HidRead(kInvalidHandle, report, sizeof report, 10) == plat::WaitResult::Failed);
    CHECK(P().HidWrite(kInvalidHandle, report, sizeof report, 10, &written) == plat::WaitResult::Failed);
    CHECK(written == 0);
}

// --- the removal watcher's window

LRESULT CALLBACK ForeignProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

struct Removal {
    HWND window;
    WPARAM event;
};

DWORD WINAPI SendRemoval(LPVOID param) {
    const auto* r = static_cast<const Removal*>(param);
    return static_cast<DWORD>(SendMessageW(r->window, WM_DEVICECHANGE, r->event, 0));
}

// Sends from another thread, as the system does, and pumps until the message is handled.
int PumpRemoval(plat::HidRemovalWatcher& watcher, HWND window, WPARAM event, DWORD* answer) {
    Removal r{window, event};
    HANDLE sender = CreateThread(nullptr, 0, SendRemoval, &r, 0, nullptr);
    int removals = 0;
    for (int i = 0; i < 400 && WaitForSingleObject(sender, 0) != WAIT_OBJECT_0; ++i)
        removals += watcher.Pump(5);
    removals += watcher.Pump(5);
    WaitForSingleObject(sender, INFINITE);
    GetExitCodeThread(sender, answer);
    CloseHandle(sender);
    return removals;
}

void CheckRemovalWatcher() {
    const wchar_t* className = L"\\\\?\\hid#vid_0c2e&pid_0b61#plovant03-test";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    const HINSTANCE module = GetModuleHandleW(nullptr);

    plat::MonitorStage failed = plat::MonitorStage::CreateWindow;
    auto watcher = P().WatchHidRemovals(className, &failed);
    if (!CHECK_MSG(watcher != nullptr, "stage " + std::to_string(static_cast<int>(failed)) + ", error " +
                                           std::to_string(P().LastError())))
        return;
    CHECK(failed == plat::MonitorStage::Ok);
    HWND window = FindWindowW(className, L"DLLHIDMonitor");
    if (!CHECK(window != nullptr)) return;
    CHECK(GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId());
    CHECK(!IsWindowVisible(window));
    CHECK((GetWindowLongW(window, GWL_STYLE) & 0x00CF0000) == 0x00CF0000);
    CHECK((GetWindowLongW(window, GWL_EXSTYLE) & 0x00040200) == 0x00040200);
    CHECK(GetClassInfoExW(module, className, &wc));
    CHECK(wc.style == 0x23);
    CHECK(wc.hbrBackground == reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1)));

    // Completed removals count; other device events do not, and every one is answered TRUE.
    DWORD answer = 0;
    CHECK(PumpRemoval(*watcher, window, DBT_DEVICEREMOVECOMPLETE, &answer) == 1);
    CHECK(answer == TRUE);
    CHECK(PumpRemoval(*watcher, window, DBT_DEVICEARRIVAL, &answer) == 0);
    CHECK(answer == TRUE);
    CHECK(watcher->Pump(5) == 0);

    bool destroyed = false;
    CHECK(watcher->Close(&destroyed) == plat::MonitorStage::Ok);
    CHECK(destroyed);
    CHECK(!IsWindow(window));
    CHECK(!GetClassInfoExW(module, className, &wc));
    watcher.reset();

    // Ended early: the window goes, the class stays and the next watcher uses it.
    watcher = P().WatchHidRemovals(className, &failed);
    if (!CHECK(watcher != nullptr)) return;
    window = FindWindowW(className, L"DLLHIDMonitor");
    watcher.reset();
    CHECK(!IsWindow(window));
    CHECK(GetClassInfoExW(module, className, &wc));
    watcher = P().WatchHidRemovals(className, &failed);
    if (!CHECK(watcher != nullptr)) return;
    CHECK(watcher->Close(&destroyed) == plat::MonitorStage::Ok);
    watcher.reset();

    // A class of that name whose procedure is not the watcher's (left by an earlier load of the
    // library) is registered anew.
    WNDCLASSEXW foreign{};
    foreign.cbSize = sizeof foreign;
    foreign.lpfnWndProc = ForeignProc;
    foreign.hInstance = module;
    foreign.lpszClassName = className;
    CHECK(RegisterClassExW(&foreign) != 0);
    watcher = P().WatchHidRemovals(className, &failed);
    if (!CHECK(watcher != nullptr)) return;
    window = FindWindowW(className, L"DLLHIDMonitor");
    CHECK(GetClassInfoExW(module, className, &wc));
    CHECK(wc.lpfnWndProc != ForeignProc);
    CHECK(PumpRemoval(*watcher, window, DBT_DEVICEREMOVECOMPLETE, &answer) == 1);
    CHECK(watcher->Close(&destroyed) == plat::MonitorStage::Ok);
}

// --- files and threads

void CheckFiles(const std::wstring& dir) {
    const std::wstring path = dir + L"\\platform-\u00e9.log";
    std::FILE* log = P().OpenLogFile(path.c_str());
    if (!CHECK(log != nullptr)) return;
    std::fputs("one\ntwo\n", log);
    std::fflush(log);
    CHECK(P().OpenLogFile(path.c_str()) == nullptr); // one writer at a time
    std::FILE* reader = P().OpenFile(path.c_str(), "rb");
    CHECK(reader != nullptr);
    if (reader) {
        char text[32] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, reader);
        CHECK(n == 10 && std::strcmp(text, "one\r\ntwo\r\n") == 0);
        std::fclose(reader);
    }
    std::fclose(log);
    log = P().OpenLogFile(path.c_str()); // truncates
    if (CHECK(log != nullptr)) std::fclose(log);
    reader = P().OpenFile(path.c_str(), "rb");
    if (CHECK(reader != nullptr)) {
        CHECK(std::fgetc(reader) == EOF);
        std::fclose(reader);
    }
    CHECK(P().OpenFile((dir + L"\\missing.moc").c_str(), "rb") == nullptr);

    std::wstring cwd;
    CHECK(P().CurrentDirectory(&cwd));
    wchar_t* expected = _wgetcwd(nullptr, 0);
    CHECK(expected && cwd == expected);
    std::free(expected);
}

std::atomic<int> g_threadRuns{0};
std::atomic<uint32_t> g_threadId{0};

void ThreadBody(void* arg) {
    P().Sleep(50);
    g_threadId = P().ThreadId();
    g_threadRuns += *static_cast<int*>(arg);
}

void CheckThreads() {
    int step = 3;
    const Handle t = P().StartThread(ThreadBody, &step);
    if (!CHECK(t != kInvalidHandle)) return;
    P().JoinThread(t);
    CHECK(g_threadRuns == 3); // joined: the thread has finished
    CHECK(g_threadId != 0 && g_threadId != P().ThreadId());
    CHECK(P().StartThread(nullptr, nullptr) == kInvalidHandle);
}

// --- the asctime text of the log banners

// Every day of a 31-day month, at times that put a single digit in each field: the text the
// banners carry is the C runtime's own asctime of the same moment.
void CheckAscTime() {
    for (int day = 1; day <= 31; ++day) {
        std::tm t{};
        t.tm_year = 2027 - 1900;
        t.tm_mon = 0;
        t.tm_mday = day;
        t.tm_hour = day % 24;
        t.tm_min = day % 10;
        t.tm_sec = (day * 7) % 60;
        t.tm_isdst = -1;
        if (!CHECK(std::mktime(&t) != static_cast<std::time_t>(-1))) return; // fills in the weekday
        plat::LocalTime local;
        local.year = t.tm_year + 1900;
        local.month = t.tm_mon + 1;
        local.day = t.tm_mday;
        local.weekday = t.tm_wday;
        local.hour = t.tm_hour;
        local.minute = t.tm_min;
        local.second = t.tm_sec;
        const char* crt = std::asctime(&t);
        if (!CHECK(crt != nullptr)) return;
        const std::string expected = crt;
        const std::string got = AscTime(plat::Current(), local);
        CHECK_MSG(got == expected,
                  "day " + std::to_string(day) + ": got \"" + got + "\", the C runtime \"" + expected + "\"");
    }
    plat::LocalTime second;
    second.year = 2027;
    second.month = 1;
    second.day = 2;
    second.weekday = 6;
    second.hour = 20;
    second.minute = 25;
    second.second = 20;
    CHECK_MSG(AscTime(plat::Current(), second) == "Sat Jan 02 20:25:20 2027\n",
              AscTime(plat::Current(), second));
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) {
        std::printf("usage: platform_test WORKDIR [PORT]\n");
        return 2;
    }
    CheckAscTime();
    CheckFiles(argv[1]);
    CheckThreads();
    CheckHidWithoutDevice();
    CheckRemovalWatcher();
    if (argc == 3) {
        CheckSerialNames(argv[1], argv[2]);
        CheckSerial(argv[2]);
    }
    std::printf("platform_test: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
