// A Windows host of PLOVANT03.dll, built only from the interface description: its own
// declarations of the records and the operation table, nothing of the library's headers. It
// loads the DLL with LoadLibraryW and GetProcAddress, as a host application does.
//
//   host_test DLL WORKDIR                 settings, log file, file versions, refused flashes
//   host_test DLL WORKDIR flash PORT TYPE a whole serial flash through PORT (interface TYPE 0
//                                         or 2): the notice box answered Cancel, then OK;
//                                         the image flashed is WORKDIR\firmware.moc
//   host_test DLL WORKDIR flash PORT TYPE stall|stall-cancel
//                                         the same against a device that stops reading
//                                         (result 1 in bounded time; with a cancel, result 2)
//
// The notice box is the real MessageBoxW: a thread of this program finds it among the
// windows, checks its title and text, and presses its buttons.
#include <share.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "models/mocf_builder.h"

namespace {

// --- the interface, as the host sees it

struct Tool;
using FlashScannerFn = int32_t(__thiscall*)(Tool*, intptr_t callbackContext, const wchar_t* path);
using GetFileVersionFn = int32_t(__thiscall*)(Tool*, const wchar_t* path, void* info);
using SettingFn = int32_t(__thiscall*)(Tool*, int32_t id, void* value, int32_t size);
using ReservedFn = int32_t(__thiscall*)(Tool*, int32_t, int32_t, int32_t);
// Calls go through this table by position, so the order of the members is part of the interface:
// two swapped slots would still compile, and SetSetting and GetSetting even share a type. The
// calls pass the Tool itself as the first argument.
struct ToolOps {
    FlashScannerFn FlashScanner;
    GetFileVersionFn GetFileVersion;
    SettingFn SetSetting;
    SettingFn GetSetting;
    ReservedFn ReservedA;
    ReservedFn ReservedB;
};
// Only the leading table pointer is known here. The DLL creates and destroys the object, so this
// program handles it by pointer alone and must not copy it, allocate it or take its size.
struct Tool {
    const ToolOps* ops;
};
using CreateFn = Tool*(__cdecl*)();
using DestroyFn = void(__cdecl*)(Tool*);
using ProgressFn = int32_t(__cdecl*)(intptr_t context, int32_t kind, int32_t a, int32_t b);

// These ids choose what the void pointer of SetSetting and GetSetting refers to: an int32_t, a
// record, a wide string or, for kFwCallback, the function pointer itself.
enum : int32_t {
    kCancelIo = 0,
    kFwCallback = 1,
    kVersion = 2,
    kLogSettings = 3,
    kPortFileName = 4,
    kInterface = 7,
    kSerialSettings = 8,
};

// The record holds a pointer, so its size depends on the build: 4 + 4 + 4 = 12 bytes with 32-bit
// pointers. The assertion below therefore stops a 64-bit build.
struct LogSettings {
    int32_t output; // 0 debugger, 1 file or standard stream, 2 console
    const wchar_t* fileName;
    int32_t level;
};
// Three Win32 groups lie end to end: 28 bytes in the layout of a DCB, 20 bytes of timeouts as in
// COMMTIMEOUTS, and two queue sizes of 4 bytes each, 56 in all. Reordering or widening a member
// shifts what the DLL reads.
struct SerialSettings {
    uint32_t DCBlength, BaudRate, flags;
    uint16_t wReserved, XonLim, XoffLim;
    uint8_t ByteSize, Parity, StopBits;
    char XonChar, XoffChar, ErrorChar, EofChar, EvtChar;
    uint16_t wReserved1;
    uint32_t ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant;
    uint32_t dwInQueue, dwOutQueue;
};
struct VersionInfo {
    char firstText[68];
    char secondText[68];
};
static_assert(sizeof(LogSettings) == 12, "log settings record");
static_assert(sizeof(SerialSettings) == 56, "serial settings record");
static_assert(sizeof(VersionInfo) == 136, "version record");

const char kBannerVersion[] = "FlashDLL Vers: 1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:14\r\n";
// The box's text is compared with this whole, including the space and line feed at its end, so a
// change of a single character counts as a wrong text.
const wchar_t kNoticeText[] =
    L"Zorvanic recommends that customers update/upgrade to the latest then-current release version of the "
    L"software offerings whenever they are made publicly available in order to receive the latest security "
    L"patches for known vulnerabilities. Any download of, installation of, or access to any older versions "
    L"of the software offerings or any downgrading from the then-current version of our software offerings "
    L"by you shall be at your own risk. \n";

// --- a small check harness

int g_passed = 0;
// Plain ints are enough, because Check runs on the main thread only. The helper threads keep their
// findings in atomics, which the main thread then checks.
int g_failed = 0;

// Hands the condition back, so a caller can write if (!CHECK(...)) return; and skip steps that
// need the failed one. A failure is counted and printed, and the program goes on.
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
// The excerpt is built before the call, whether the condition holds or not, so this suits logs of
// modest size.
#define CHECK_LOG(cond, text) Check((cond), #cond, __LINE__, "log:\n" + Excerpt(text))

// Converts in two calls: the first only measures, the second fills. The length is passed
// explicitly, so no terminator is counted in the result. Empty input returns early because
// WideCharToMultiByte treats a length of 0 as an error.
std::string Narrow(const std::wstring& w) {
    std::string out;
    if (w.empty()) return out;
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// A file that cannot be opened gives the same empty string as an empty file. A check that must
// tell the two apart has to look for the file itself, as the errors-only log check does.
std::string ReadAll(const std::wstring& path) {
    std::string text;
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

bool WriteAll(const std::wstring& path, const sim::Bytes& bytes) {
    std::FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression, so the file is closed even after a short write. Its
    // result counts too, since buffered bytes may fail only when they are flushed there.
    return std::fclose(f) == 0 && ok;
}

// A log for a failure message: without the transfer's block lines, and its last lines only.
std::string Excerpt(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // The + 1 keeps the line feed with its line. For a last line without one, substr simply
        // stops at the end of the text.
        const std::string line = text.substr(start, end - start + 1);
        if (line.find("ACK_RECEIVED for Block") == std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    std::string out;
    // The size is tested before the subtraction because it is unsigned: 200 lines start at 120,
    // while 30 lines would wrap to a huge index and print nothing.
    for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
        out += lines[i];
    return out;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every line feed of a text-mode file comes with its carriage return.
bool AllLinesCrLf(const std::string& text) {
    // The i == 0 test keeps text[i - 1] inside the string. An empty text fails at the end, so a
    // log that was never written cannot pass as well formed.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return !text.empty();
}

class Library {
  public:
    explicit Library(const wchar_t* path) : module_(LoadLibraryW(path)) {
        if (!module_) return;
        create_ =
            reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(module_, "CreateFlashTool")));
        destroy_ =
            reinterpret_cast<DestroyFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DestroyFlashTool")));
    }
    // Unloading takes the code behind every operation table with it, so each Tool has to be
    // destroyed before the Library goes. wmain keeps one Library for the whole run, and the checks
    // destroy their own objects.
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    // True only if the module and both entry points were found. wmain runs the checks that create
    // objects only in that case.
    bool Loaded() const { return module_ && create_ && destroy_; }
    HMODULE Module() const { return module_; }
    Tool* Create() const { return create_(); }
    void Destroy(Tool* tool) const { destroy_(tool); }

  private:
    HMODULE module_;
    CreateFn create_ = nullptr;
    DestroyFn destroy_ = nullptr;
};

// The size given is the number of characters without the terminator, not of bytes: L"COM9" passes
// 4. The cast is needed because setting and getting share one signature with a non-const pointer.
int32_t SetString(Tool* tool, int32_t id, const std::wstring& text) {
    return tool->ops->SetSetting(tool, id, const_cast<wchar_t*>(text.c_str()),
                                 static_cast<int32_t>(text.size()));
}

// The DLL gets the address of this function's own parameter, which is gone once the call returns.
int32_t SetInt(Tool* tool, int32_t id, int32_t value) {
    return tool->ops->SetSetting(tool, id, &value, sizeof value);
}

// Output 1 selects a file. The checks use level 3 where they expect banners and messages, and
// level 1 where the log must stay empty.
int32_t LogToFile(Tool* tool, const std::wstring& path, int32_t level) {
    LogSettings log{1, path.c_str(), level};
    return tool->ops->SetSetting(tool, kLogSettings, &log, sizeof log);
}

// Builds the line settings that the DLL is expected to accept; the checks spoil one thing at a
// time from here. Everything not named stays zero, including the timeouts and queue sizes.
// DCBlength covers the first 28 bytes only, up to ReadIntervalTimeout.
SerialSettings HostLine() {
    SerialSettings s{};
    s.DCBlength = 28;
    s.BaudRate = 9600;
    s.flags = 0x1;
    s.ByteSize = 8;
    return s;
}

// --- the checks

void CheckExports(const Library& lib) {
    CHECK(lib.Loaded());
    // Undecorated names only; nothing else is exported.
    CHECK(GetProcAddress(lib.Module(), "_CreateFlashTool") == nullptr);
    CHECK(GetProcAddress(lib.Module(), "CreateFlashTool@0") == nullptr);
    // This looks up an ordinal instead of a name: with the two expected exports numbered from 1,
    // number 3 must find nothing.
    CHECK(GetProcAddress(lib.Module(), MAKEINTRESOURCEA(3)) == nullptr);
    lib.Destroy(nullptr); // harmless
}

// Works through three objects in turn: one with a full log, one that logs errors only, and one
// whose log cannot be opened. Calls that should fail are made on purpose, and the messages they
// leave are looked for after the object is destroyed.
void CheckSettingsAndLog(const Library& lib, const std::wstring& dir) {
    const std::wstring logPath = dir + L"\\settings.log";
    Tool* tool = lib.Create();
    if (!CHECK(tool != nullptr)) return;

    CHECK(tool->ops->ReservedA(tool, 1, 2, 3) == 13);
    CHECK(tool->ops->ReservedB(tool, 1, 2, 3) == 4);

    wchar_t version[128] = {};
    CHECK(tool->ops->GetSetting(tool, kVersion, version, 100) == 0);
    CHECK(std::wcscmp(version, L"1.23 | 1.43.0 | PLOVANT03 | Aug  1 2025 15:21:19") == 0);
    // The version text is 48 characters long, so a size of 10 is too small for it whether counted
    // in characters or in bytes. The next line expects the version to be refused as something to
    // set.
    CHECK(tool->ops->GetSetting(tool, kVersion, version, 10) == 1);
    CHECK(tool->ops->SetSetting(tool, kVersion, version, 100) == 1);

    // A fresh object logs nothing and refuses to flash without a port.
    CHECK(tool->ops->FlashScanner(tool, 0, L"C:\\nothing.moc") == 1);

    // The two times bracket the call that writes the START banner. If the clock ticks over during
    // the call, the banner may show either second, and the loop further down tries each one.
    const std::time_t before = std::time(nullptr);
    CHECK(LogToFile(tool, logPath, 3) == 0);
    const std::time_t after = std::time(nullptr);
    CHECK(LogToFile(tool, logPath, 3) == 1); // accepted once
    // Others may read the log while it is open, but not write it.
    std::FILE* reader = _wfsopen(logPath.c_str(), L"rb", _SH_DENYNO);
    CHECK(reader != nullptr);
    if (reader) std::fclose(reader);
    // Append mode matters here: if the open did succeed, mode w would wipe the log that the later
    // checks read.
    std::FILE* writer = _wfsopen(logPath.c_str(), L"ab", _SH_DENYNO);
    CHECK(writer == nullptr);
    if (writer) std::fclose(writer);

    int32_t type = 0;
    CHECK(SetInt(tool, kInterface, 0) == 0);
    CHECK(tool->ops->GetSetting(tool, kInterface, &type, sizeof type) == 0 && type == 0);
    CHECK(tool->ops->SetSetting(tool, kInterface, &type, 8) == 1);
    CHECK(tool->ops->SetSetting(tool, kInterface, &type, 2) == 1); // below the minimum size
    CHECK(SetString(tool, kPortFileName, L"COM9") == 0);
    CHECK(tool->ops->FlashScanner(tool, 0, L"C:\\nothing.moc") == 1); // no host baud rate yet
    SerialSettings slow = HostLine();
    slow.BaudRate = 110;
    CHECK(tool->ops->SetSetting(tool, kSerialSettings, &slow, sizeof slow) == 1);
    SerialSettings line = HostLine();
    CHECK(tool->ops->SetSetting(tool, kSerialSettings, &line, 40) == 1);
    // Setting the type to 3 is expected to succeed. The refusal comes only with the flash, and
    // since other causes also give 1, the log is searched for the interface message.
    CHECK(SetInt(tool, kInterface, 3) == 0);
    CHECK(tool->ops->FlashScanner(tool, 0, L"C:\\nothing.moc") == 1);
    CHECK(SetInt(tool, kCancelIo, 0) == 0);
    // The END banner is written when the object goes, so the log is read only after this.
    lib.Destroy(tool);

    const std::string text = ReadAll(logPath);
    CHECK_LOG(AllLinesCrLf(text), text);
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    CHECK_LOG(text.rfind("START : now -> ", 0) == 0, text);
    // The banner's time is the C runtime's own asctime text of a second the log was opened in.
    bool crtText = false;
    for (std::time_t second = before; second <= after && !crtText; ++second) {
        const char* now = std::asctime(std::localtime(&second));
        std::string line = std::string("START : now -> ") + (now ? now : "?");
        // asctime ends its text with a line feed, while the log was written in text mode. The last
        // character is therefore replaced by CR LF before the comparison.
        line.replace(line.size() - 1, 1, "\r\n");
        crtText = text.rfind(line, 0) == 0;
    }
    CHECK_LOG(crtText, text);
    // With a null buffer the C runtime allocates the string itself, and the caller has to free it.
    wchar_t* cwd = _wgetcwd(nullptr, 0);
    if (CHECK(cwd != nullptr)) {
        CHECK_LOG(Contains(text, "\r\nCWD: " + Narrow(cwd) + "\r\n"), text);
        std::free(cwd);
    }
    CHECK_LOG(Contains(text, kBannerVersion), text);
    CHECK_LOG(Contains(text, "Set CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 0.\r\n"), text);
    // Both lines are searched as one string, because the Set line alone would also match the
    // accepted call before it.
    CHECK_LOG(Contains(text, "Invalid size\r\nSet CONST_FLASHTOOL_SETTING -- CFS_INTERFACE: 0.\r\n"), text);
    CHECK_LOG(Contains(text, "Must be at least intptr_t size\r\n"), text);
    CHECK_LOG(Contains(text, "ZERO is an invalid baudrate\r\n"), text);
    CHECK_LOG(Contains(text, "Invalid interface type\r\n"), text);
    // The END banner closes the file, after the last message.
    const size_t end = text.rfind("END:: now -> ");
    // The first line end after the banner must be the last two bytes of the file: in a log of 500
    // bytes, at 498. The npos test comes first, so an empty log never reaches the subtraction.
    CHECK_LOG(end != std::string::npos && text.find("\r\n", end) == text.size() - 2, text);
    CHECK_LOG(!Contains(text, "No portname specified"), text); // that flash came before the log

    // Errors only: the file is created, without banners.
    const std::wstring quiet = dir + L"\\errors-only.log";
    tool = lib.Create();
    if (!CHECK(tool != nullptr)) return;
    CHECK(LogToFile(tool, quiet, 1) == 0);
    CHECK(tool->ops->FlashScanner(tool, 0, L"C:\\nothing.moc") == 1);
    lib.Destroy(tool);
    // ReadAll gives an empty text for a missing file too, so the file's existence is checked
    // separately.
    CHECK(GetFileAttributesW(quiet.c_str()) != INVALID_FILE_ATTRIBUTES);
    const std::string quietText = ReadAll(quiet);
    CHECK_LOG(quietText.empty(), quietText);

    // A log file that cannot be opened: result 1, the object still works.
    tool = lib.Create();
    if (!CHECK(tool != nullptr)) return;
    CHECK(LogToFile(tool, dir + L"\\no-such-dir\\x.log", 3) == 1);
    CHECK(tool->ops->ReservedA(tool, 0, 0, 0) == 13);
    lib.Destroy(tool);
}

// Writes each case's file, asks a fresh object for its versions, and compares the result, the two
// texts and one log line. The label names the file, since every case fails at the same source
// lines.
void CheckFileVersions(const Library& lib, const std::wstring& dir) {
    sim::MocfFile both;
    both.compatIds = {1};
    // The alternative firmware's text is expected back as 1.2.3, without its first two characters,
    // in firstText. The text of the other record comes back whole in secondText.
    both.AddFirmware(sim::kRecFirmwareAlt, "AB1.2.3", sim::PatternBytes(256, 3));
    both.AddFirmware(sim::kRecFirmware, "APP 2.0", sim::PatternBytes(512, 4));
    sim::MocfFile broken = both;
    broken.faults.corruptDigest = true;

    // With write false the file is not created, which is how the missing file is tested. The event
    // is matched with two spaces before it and the line end after it, so it has to close its line.
    struct Case {
        const wchar_t* name;
        sim::Bytes bytes;
        bool write;
        int32_t result;
        const char* first;
        const char* second;
        const char* event;
    };
    // The contents and the name are varied separately. The same valid bytes pass as .moc and .MOCF
    // but give 1 as .bin, an empty file or a bad digest gives 2, and a missing file gives 1.
    const Case cases[] = {
        {L"both.moc", both.Build(), true, 0, "1.2.3", "APP 2.0", "GetFileVersion End"},
        {L"BOTH.MOCF", both.Build(), true, 0, "1.2.3", "APP 2.0", "GetFileVersion End"},
        {L"v\u00e9rsion-\u00fc.moc", sim::MakeFirmwareFile(1, "ONLY 3.1", 300), true, 0, "", "ONLY 3.1",
         "GetFileVersion End"},
        {L"both.bin", both.Build(), true, 1, "", "", "GetFileVersion End"},
        {L"empty.moc", {}, true, 2, "", "", "Invalid file!"},
        {L"digest.moc", broken.Build(), true, 2, "", "", "Invalid file!"},
        {L"missing.moc", {}, false, 1, "", "", "Unable to open given file"},
    };
    for (const Case& c : cases) {
        const std::wstring path = dir + L"\\" + c.name;
        if (c.write && !CHECK(WriteAll(path, c.bytes))) continue;
        const std::wstring logPath = dir + L"\\version.log";
        Tool* tool = lib.Create();
        if (!CHECK(tool != nullptr)) return;
        CHECK(LogToFile(tool, logPath, 3) == 0);
        VersionInfo info;
        // 0x55 is the letter U, which none of the expected texts contains. A single one left in
        // the 136 bytes therefore shows a part of the record that was not written.
        std::memset(&info, 0x55, sizeof info);
        const int32_t result = tool->ops->GetFileVersion(tool, path.c_str(), &info);
        lib.Destroy(tool);
        const std::string text = ReadAll(logPath);
        const std::string label = "file " + Narrow(c.name) + ", result " + std::to_string(result);
        Check(result == c.result, "GetFileVersion result", __LINE__, label);
        // Comparison and label are both bounded by the field size, so a text returned without a
        // terminator fails the check instead of being read past its field.
        Check(std::strncmp(info.firstText, c.first, sizeof info.firstText) == 0, "firstText", __LINE__,
              label + ": " + std::string(info.firstText, strnlen(info.firstText, sizeof info.firstText)));
        Check(std::strncmp(info.secondText, c.second, sizeof info.secondText) == 0, "secondText", __LINE__,
              label + ": " + std::string(info.secondText, strnlen(info.secondText, sizeof info.secondText)));
        // The record is cleared first: no byte of the fill survives.
        Check(std::memchr(&info, 0x55, sizeof info) == nullptr, "record cleared", __LINE__, label);
        Check(Contains(text, std::string("  ") + c.event + "\r\n"), "event line", __LINE__,
              label + "\n" + Excerpt(text));
    }
}

// A HID path that does not exist: the HID procedure stops at the open.
void CheckHidWithoutDevice(const Library& lib, const std::wstring& dir) {
    const std::wstring logPath = dir + L"\\hid.log";
    Tool* tool = lib.Create();
    if (!CHECK(tool != nullptr)) return;
    CHECK(LogToFile(tool, logPath, 3) == 0);
    CHECK(SetString(tool, kPortFileName,
                    L"\\\\?\\hid#vid_0000&pid_0000#0#{4d1e55b2-f16f-11cf-88cb-001111000030}") == 0);
    // both.moc is left behind by CheckFileVersions, so that check has to run first. Without the
    // file, the flash might fail for another reason than the port.
    CHECK(tool->ops->FlashScanner(tool, 0, (dir + L"\\both.moc").c_str()) == 1);
    lib.Destroy(tool);
    const std::string text = ReadAll(logPath);
    CHECK_LOG(Contains(text, "  Could not open the entered port\r\n"), text);
    CHECK_LOG(Contains(text, "FlashScanner result: 1.\r\n"), text);
}

// --- the whole serial flash

struct Progress {
    // The callback writes these during the flash while the cancelling thread polls lastSent, hence
    // the atomics.
    std::atomic<int> calls{0};
    std::atomic<int32_t> lastSent{0};
    std::atomic<int32_t> lastTotal{0};
    std::atomic<int> storage{0};
};

// The context is the Progress address that was given to FlashScanner, so that object must outlive
// the flash. Kind 0 carries the bytes sent and the total; kinds other than 0 and 2 are ignored.
int32_t __cdecl OnProgress(intptr_t context, int32_t kind, int32_t a, int32_t b) {
    auto* p = reinterpret_cast<Progress*>(context);
    if (kind == 0) {
        ++p->calls;
        p->lastSent = a;
        p->lastTotal = b;
    } else if (kind == 2) {
        ++p->storage;
    }
    return 0;
}

// Answers every notice box of the flash thread with the next answer of its list.
class NoticeClicker {
  public:
    NoticeClicker(DWORD flashThread, std::vector<int> answers)
        : flashThread_(flashThread), answers_(std::move(answers)) {
        // The thread starts in the constructor's body, when all members already have their values,
        // so Run never sees a half-built object. A separate thread is needed because FlashScanner
        // does not return while its box is open.
        thread_ = CreateThread(nullptr, 0, &NoticeClicker::Main, this, 0, nullptr);
    }
    ~NoticeClicker() {
        // The thread uses this object's members, so the destructor asks it to stop and waits for
        // it before they disappear.
        stop_ = true;
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    int Shown() const { return shown_; }
    int WrongText() const { return wrongText_; }
    int WrongThread() const { return wrongThread_; }

  private:
    static DWORD WINAPI Main(LPVOID self) {
        static_cast<NoticeClicker*>(self)->Run();
        return 0;
    }
    void Run() {
        while (!stop_) {
            // #32770 is the window class of standard dialogs, message boxes included. The search
            // covers the whole desktop, so the owning thread is compared below.
            HWND box = FindWindowW(L"#32770", L"Warning");
            if (!box) {
                Sleep(20);
                continue;
            }
            wchar_t text[1024] = {};
            // A message box keeps its text in a static control with the id 0xFFFF.
            GetDlgItemTextW(box, 0xFFFF, text, 1024);
            if (std::wcscmp(text, kNoticeText) != 0) ++wrongText_;
            if (GetWindowThreadProcessId(box, nullptr) != flashThread_) ++wrongThread_;
            // Past the end of the list the answer is OK, so an unexpected extra box is still
            // closed and the flash does not hang. The extra box shows up in the count instead.
            const int answer = shown_ < static_cast<int>(answers_.size()) ? answers_[shown_] : IDOK;
            // Counted before the click, because the click lets FlashScanner return and the main
            // thread then reads the counters.
            ++shown_;
            HWND button = GetDlgItem(box, answer);
            if (!button || !GetDlgItem(box, answer == IDOK ? IDCANCEL : IDOK)) ++wrongText_; // OK and Cancel
            if (button) SendMessageW(button, BM_CLICK, 0, 0);
            // Waits up to 500 x 10 ms = 5 s for the box to vanish. Without this the next round
            // could find the same box again and count it twice.
            for (int i = 0; i < 500 && IsWindow(box); ++i)
                Sleep(10);
        }
    }

    DWORD flashThread_;
    std::vector<int> answers_;
    HANDLE thread_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> shown_{0};
    std::atomic<int> wrongText_{0};
    std::atomic<int> wrongThread_{0};
};

// Flashes the same image twice, each time with a fresh object and its own log. First the notice is
// answered Cancel, which must end the flash with 14 before any progress, then OK, which must carry
// it through.
void CheckSerialFlash(const Library& lib, const std::wstring& dir, const std::wstring& port, int32_t type) {
    const std::wstring firmware = dir + L"\\firmware.moc";
    const sim::Bytes file = sim::MakeFirmwareFile(1, "WINE 1.0", 1u << 20, 9);
    if (!CHECK(WriteAll(firmware, file))) return;

    struct Run {
        int answer;
        int32_t result;
        const char* logLine;
    };
    const Run runs[] = {
        {IDCANCEL, 14, "User selected Cancel\r\n"},
        {IDOK, 0, "  Corded Device is Ready to Communicate\r\n"},
    };
    for (const Run& run : runs) {
        const std::wstring logPath = dir + (run.answer == IDOK ? L"\\flash-ok.log" : L"\\flash-cancel.log");
        Tool* tool = lib.Create();
        if (!CHECK(tool != nullptr)) return;
        CHECK(LogToFile(tool, logPath, 3) == 0);
        CHECK(SetInt(tool, kInterface, type) == 0);
        CHECK(SetString(tool, kPortFileName, port) == 0);
        SerialSettings line = HostLine();
        CHECK(tool->ops->SetSetting(tool, kSerialSettings, &line, sizeof line) == 0);
        Progress progress;
        // The function pointer is passed as the value itself, not by address, and 4 is its size in
        // a 32-bit build.
        CHECK(tool->ops->SetSetting(tool, kFwCallback, reinterpret_cast<void*>(&OnProgress), 4) == 0);

        int32_t result = -1;
        int shown = 0, wrongText = 0, wrongThread = 0;
        {
            // The notice must appear on the thread that calls FlashScanner, which is this one. The
            // inner block ends the clicker's thread before the object is destroyed, so the
            // counters are copied out inside it.
            NoticeClicker clicker(GetCurrentThreadId(), {run.answer});
            result = tool->ops->FlashScanner(tool, reinterpret_cast<intptr_t>(&progress), firmware.c_str());
            shown = clicker.Shown();
            wrongText = clicker.WrongText();
            wrongThread = clicker.WrongThread();
        }
        lib.Destroy(tool);
        const std::string text = ReadAll(logPath);
        const std::string label =
            "answer " + std::to_string(run.answer) + ", result " + std::to_string(result);
        Check(result == run.result, "flash result", __LINE__, label + "\n" + Excerpt(text));
        Check(shown == 1 && wrongText == 0 && wrongThread == 0,
              "one notice box with its text, on the flash thread", __LINE__,
              label + ": shown " + std::to_string(shown));
        Check(Contains(text, run.logLine), "log line", __LINE__, label + "\n" + Excerpt(text));
        Check(AllLinesCrLf(text), "CR LF line ends", __LINE__, label);
        if (run.answer == IDOK) {
            // The total is compared with the size of the whole file, not with the 1 MiB of
            // firmware put into it.
            Check(progress.lastTotal == static_cast<int32_t>(file.size()) &&
                      progress.lastSent == progress.lastTotal,
                  "progress reached the image size", __LINE__,
                  std::to_string(progress.lastSent) + " of " + std::to_string(progress.lastTotal));
            Check(Contains(text, "Device Port Name is " + Narrow(port) + "\r\n"), "port name line", __LINE__,
                  Excerpt(text));
            Check(Contains(text, "FlashScanner result: 0.\r\n"), "result line", __LINE__, Excerpt(text));
        } else {
            CHECK(progress.calls == 0);
        }
    }
}

// Sets the cancel request from another thread once the third block is acknowledged (the device
// stops reading in the fourth), two seconds into the stall.
struct Canceller {
    Tool* tool;
    Progress* progress;
    // Holds the tick count of the cancel; 0 means that none was sent.
    std::atomic<DWORD> at{0};
    std::atomic<bool> stop{false};
};

DWORD WINAPI CancelInTheStall(LPVOID arg) {
    auto* c = static_cast<Canceller*>(arg);
    // 3 x 131072 = 393216 bytes are three full blocks. The stop flag ends the wait if the flash
    // finishes without getting that far.
    while (!c->stop && c->progress->lastSent < 3 * 131072)
        Sleep(10);
    if (c->stop) return 0;
    Sleep(2000);
    // The time is taken before the request, so the measured delay includes the setting call
    // itself.
    c->at = GetTickCount();
    SetInt(c->tool, kCancelIo, 1);
    return 0;
}

// A device that stops reading in the middle of a 128 KiB block: the flash ends in bounded time
// with a failure, or, when the host cancels meanwhile, with result 2 soon after the cancel.
void CheckStalledFlash(const Library& lib, const std::wstring& dir, const std::wstring& port, int32_t type,
                       bool cancel) {
    const std::wstring firmware = dir + L"\\firmware.moc";
    const sim::Bytes file = sim::MakeFirmwareFile(1, "WINE 1.0", 1u << 20, 9);
    if (!CHECK(WriteAll(firmware, file))) return;
    const std::wstring logPath = dir + L"\\flash-stalled.log";
    Tool* tool = lib.Create();
    if (!CHECK(tool != nullptr)) return;
    CHECK(LogToFile(tool, logPath, 3) == 0);
    CHECK(SetInt(tool, kInterface, type) == 0);
    CHECK(SetString(tool, kPortFileName, port) == 0);
    SerialSettings line = HostLine();
    CHECK(tool->ops->SetSetting(tool, kSerialSettings, &line, sizeof line) == 0);
    Progress progress;
    CHECK(tool->ops->SetSetting(tool, kFwCallback, reinterpret_cast<void*>(&OnProgress), 4) == 0);

    Canceller canceller{tool, &progress};
    HANDLE thread = nullptr;
    if (cancel) {
        thread = CreateThread(nullptr, 0, &CancelInTheStall, &canceller, 0, nullptr);
        CHECK(thread != nullptr);
    }
    // Tick counts are unsigned, so end - start stays right even if the counter wraps between the
    // two readings.
    const DWORD start = GetTickCount();
    int32_t result = -1;
    {
        NoticeClicker clicker(GetCurrentThreadId(), {IDOK});
        result = tool->ops->FlashScanner(tool, reinterpret_cast<intptr_t>(&progress), firmware.c_str());
    }
    const DWORD end = GetTickCount();
    // The order matters: stop is set first, or a thread still waiting for the third block would
    // never end. The thread is then joined before the object it uses is destroyed and before
    // canceller leaves the stack.
    canceller.stop = true;
    if (thread) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    lib.Destroy(tool);
    const std::string text = ReadAll(logPath);
    const std::string label =
        "result " + std::to_string(result) + " after " + std::to_string(end - start) + " ms";
    // The temporary strings behind these c_str() pointers live until the whole printf call is
    // done.
    std::printf("host_test: stalled line%s: %s%s\n", cancel ? " and a cancel" : "", label.c_str(),
                cancel && canceller.at
                    ? (", " + std::to_string(end - canceller.at) + " ms after the cancel").c_str()
                    : "");
    if (cancel) {
        Check(result == 2, "a cancel in a stalled write gives result 2", __LINE__,
              label + "\n" + Excerpt(text));
        const DWORD cancelAt = canceller.at;
        Check(cancelAt != 0 && end - cancelAt < 2000, "the flash ends soon after the cancel", __LINE__,
              label + ", cancel " + std::to_string(cancelAt - start) + " ms in");
        Check(Contains(text, "We (transmitter) terminated VELTRAN while sending package and receive ack"),
              "cancel line", __LINE__, Excerpt(text));
    } else {
        Check(result == 1, "a stalled line gives result 1", __LINE__, label + "\n" + Excerpt(text));
        Check(Contains(text, "WRITE_TRANSMISSION_ERROR Send Block Number: 4"), "write error line", __LINE__,
              Excerpt(text));
        // The write's bound for a 128 KiB block is 47.5 s; the flash never hangs.
        Check(end - start < 70000, "the flash ends in bounded time", __LINE__, label);
    }
    // Holds in both variants: the three acknowledged blocks are reported, and the fourth, stalled
    // one must not be.
    CHECK(progress.lastSent == 3 * 131072);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // Three arguments run the checks that need no device, six a whole flash, seven a stalled one.
    // A wrong command line exits with 2, so it can be told from failed checks, which exit with 1.
    if (argc != 3 && !((argc == 6 || argc == 7) && std::wcscmp(argv[3], L"flash") == 0)) {
        std::printf("usage: host_test DLL WORKDIR [flash PORT TYPE [stall|stall-cancel]]\n");
        return 2;
    }
    Library lib(argv[1]);
    CheckExports(lib);
    if (lib.Loaded()) {
        const std::wstring dir = argv[2];
        if (argc == 3) {
            CheckSettingsAndLog(lib, dir);
            CheckFileVersions(lib, dir);
            CheckHidWithoutDevice(lib, dir);
        } else if (argc == 7) {
            // Any last argument other than stall-cancel runs the stall without a cancel.
            CheckStalledFlash(lib, dir, argv[4], static_cast<int32_t>(std::wcstol(argv[5], nullptr, 10)),
                              std::wcscmp(argv[6], L"stall-cancel") == 0);
        } else {
            CheckSerialFlash(lib, dir, argv[4], static_cast<int32_t>(std::wcstol(argv[5], nullptr, 10)));
        }
    }
    std::printf("host_test: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
