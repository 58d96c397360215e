// flash_host: a first Windows host of PLOVANT03.dll. It flashes a firmware file into a scanner
// on a COM port or a HID device path, shows the progress, and cancels cleanly on Ctrl-C.
//
//   flash_host PORT FIRMWARE.moc [usb-serial|rs232|hid] [--baud N] [--yes]
//
// The library asks its notice question in a message box (OK/Cancel) on the flashing thread;
// --yes has this program press OK itself, for a flash that nobody watches.
//
// Build it against the developer kit (see CMakeLists.txt beside this file):
//   cmake -S . -B build -G "MinGW Makefiles"      (or a Visual Studio generator)
//   cmake --build build
// or by hand with MinGW:
//   g++ -municode -I..\..\include flash_host.cpp ..\..\lib\libplovant03.dll.a -o flash_host.exe
// or with Visual C++:
//   cl /EHsc /I..\..\include flash_host.cpp ..\..\lib\PLOVANT03.lib user32.lib
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>

#include <plovant03/plovant03.h>

namespace {

CFlashTool* g_tool = nullptr;

// Called on the flashing thread: kind FLASH_PROGRESS_BYTES after each block the scanner took,
// FLASH_PROGRESS_STORAGE once when a scanner of flash type 5 tells whether it stored the image.
int32_t OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    (void)context; // the first argument of FlashScanner: a host's own state
    if (kind == FLASH_PROGRESS_BYTES)
        std::printf("\rsent %d of %d bytes (%d%%)", a, b, b > 0 ? static_cast<int>(100.0 * a / b) : 0);
    else if (kind == FLASH_PROGRESS_STORAGE)
        std::printf("\nstorage: %s\n", a == FLASH_STORAGE_STORED ? "stored" : "failed");
    std::fflush(stdout);
    return 0;
}

// Ctrl-C and Ctrl-Break arrive on a thread of their own, where it is safe to call the library:
// setting CFS_CANCELIO from another thread is the one call allowed during a flash. The flash
// stops at its next step, sets the port back and returns CUR_CANCELLED.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    int32_t cancel = 1;
    std::fprintf(stderr, "\ncancelling...\n");
    if (g_tool) g_tool->SetSetting(CFS_CANCELIO, &cancel, sizeof cancel);
    return TRUE;
}

// --yes: presses OK in the library's notice box, which belongs to the flashing thread.
struct NoticeAnswer {
    DWORD flashThread;
    std::atomic<bool> stop{false};
};

BOOL CALLBACK PressOk(HWND window, LPARAM param) {
    auto* answer = reinterpret_cast<NoticeAnswer*>(param);
    wchar_t cls[16] = {};
    GetClassNameW(window, cls, 16);
    if (std::wcscmp(cls, L"#32770") == 0 &&
        GetWindowThreadProcessId(window, nullptr) == answer->flashThread) {
        if (HWND ok = GetDlgItem(window, IDOK)) SendMessageW(ok, BM_CLICK, 0, 0);
    }
    return TRUE;
}

DWORD WINAPI AnswerNotice(LPVOID param) {
    auto* answer = static_cast<NoticeAnswer*>(param);
    while (!answer->stop) {
        EnumWindows(PressOk, reinterpret_cast<LPARAM>(answer));
        Sleep(50);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* port = nullptr;
    const wchar_t* firmware = nullptr;
    const wchar_t* kind = L"usb-serial";
    unsigned long baud = 115200;
    bool yes = false;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--yes") == 0)
            yes = true;
        else if (std::wcscmp(argv[i], L"--baud") == 0 && i + 1 < argc)
            baud = std::wcstoul(argv[++i], nullptr, 10);
        else if (!port)
            port = argv[i];
        else if (!firmware)
            firmware = argv[i];
        else
            kind = argv[i];
    }
    int32_t interfaceType = std::wcscmp(kind, L"rs232") == 0        ? FLASH_INTERFACE_RS232
                            : std::wcscmp(kind, L"hid") == 0        ? FLASH_INTERFACE_USB_HID
                            : std::wcscmp(kind, L"usb-serial") == 0 ? FLASH_INTERFACE_USB_SERIAL
                                                                    : -1;
    if (!port || !firmware || interfaceType < 0 || baud == 0) {
        std::fprintf(stderr,
                     "usage: flash_host PORT FIRMWARE.moc [usb-serial|rs232|hid] [--baud N] [--yes]\n");
        return 64;
    }

    CFlashTool* tool = CreateFlashTool();
    if (!tool) return 1;

    // The library's trail of every step, for when something needs explaining. Settings are
    // numbered; each takes a pointer to its value and the value's size.
    FlashLogSettings log = {FLASH_LOG_FILE, L"flash_host.log", FLASH_LOG_ALL};
    if (tool->SetSetting(CFS_LOG_SETTINGS, &log, sizeof log) != CUR_SUCCESS)
        std::fprintf(stderr, "flash_host: cannot write flash_host.log; going on without a log\n");

    tool->SetSetting(CFS_INTERFACE, &interfaceType, sizeof interfaceType);
    // A string's size is its length in characters (at least 4). COM3, COM12 and \\.\COM12 all do.
    std::wstring portName = port;
    const int32_t length = static_cast<int32_t>(portName.size());
    tool->SetSetting(CFS_PORTFILENAME, &portName[0], length < 4 ? 4 : length);
    if (interfaceType != FLASH_INTERFACE_USB_HID) {
        // The line settings the port is left at when the flash is done; the library talks to
        // the scanner at its own 115200 baud, 8N1.
        FlashSerialSettings line = {};
        line.dcb.DCBlength = sizeof line.dcb;
        line.dcb.BaudRate = static_cast<uint32_t>(baud);
        line.dcb.flags = 1; // fBinary
        line.dcb.ByteSize = 8;
        tool->SetSetting(CFS_WIN32_232_SETTINGS, &line, sizeof line);
    }
    // The callback is passed in place of the value pointer.
    tool->SetSetting(CFS_FWCALLBACK, reinterpret_cast<void*>(&OnProgress), sizeof(FlashProgressCallback));

    g_tool = tool;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    NoticeAnswer answer{GetCurrentThreadId()};
    HANDLE answering = yes ? CreateThread(nullptr, 0, AnswerNotice, &answer, 0, nullptr) : nullptr;

    // Blocks until the file is written and the scanner is back, which may take minutes.
    const int32_t result = tool->FlashScanner(0, firmware);
    std::printf("\nresult %d (%s)\n", result,
                result == CUR_SUCCESS          ? "done, the scanner is back on line"
                : result == CUR_CANCELLED      ? "cancelled"
                : result == CUR_USER_CANCELLED ? "cancelled at the notice"
                                               : "failed; flash_host.log tells why");

    if (answering) {
        answer.stop = true;
        WaitForSingleObject(answering, INFINITE);
        CloseHandle(answering);
    }
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    g_tool = nullptr;
    DestroyFlashTool(tool);
    return result;
}
