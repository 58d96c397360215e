#include "os.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <vector>

#include "util.h"

namespace cli {

void PrepareProcess(int* argc, char*** argv) {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    // The command line as UTF-8, so that every name reaches the library as it was typed (argv
    // holds it in the ANSI code page, which loses what that page lacks).
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return;
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    for (int i = 0; i < count; ++i)
        args.push_back(Narrow(wide[i]));
    LocalFree(wide);
    for (auto& a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    *argc = count;
    *argv = pointers.data();
}

namespace {

HANDLE StreamHandle(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

bool IsTerminal(std::FILE* stream) {
    // A console redraws a line with \r and the erase-line sequence once it processes them.
    const HANDLE h = StreamHandle(stream);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    constexpr DWORD kVirtualTerminal = 0x0004; // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & kVirtualTerminal) || SetConsoleMode(h, mode | kVirtualTerminal);
}

int TerminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(StreamHandle(stream), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns >= 20) return columns;
    }
    return 80;
}

std::tm UtcTime(std::time_t t) {
    std::tm utc{};
    gmtime_s(&utc, &t);
    return utc;
}

const char kPathSeparators[] = "/\\";

std::string TempFile() {
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return {};
    if (GetTempFileNameW(dir, L"plv", 0, name) == 0) return {}; // creates it, empty
    return Narrow(name);
}

void RemoveFile(const std::string& path) {
    DeleteFileW(Widen(path).c_str());
}

FileKind LookAtFile(const std::string& path, std::string* error) {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return FileKind::Other;
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::strerror(ENOENT)
                 : code == ERROR_ACCESS_DENIED                                ? std::strerror(EACCES)
                                               : "Windows error " + std::to_string(code);
        return FileKind::CannotOpen;
    }
    const bool regular = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return regular ? FileKind::Regular : FileKind::Other;
}

std::FILE* OpenRegularFile(const std::string& path, std::string* error) {
    std::string why;
    const FileKind kind = LookAtFile(path, &why);
    if (kind == FileKind::CannotOpen) {
        *error = "cannot open '" + path + "': " + why + ".";
        return nullptr;
    }
    if (kind != FileKind::Regular) {
        *error = "'" + path + "' is not a regular file.";
        return nullptr;
    }
    std::FILE* f = _wfopen(Widen(path).c_str(), L"rb");
    if (!f) *error = "cannot open '" + path + "': " + std::strerror(errno) + ".";
    return f;
}

namespace {

// "COM3", "com3", "\\.\COM12": the port's DOS name ("COM12"); "" for any other name.
std::wstring ComName(const std::string& port) {
    std::wstring name = Widen(port);
    if (name.rfind(L"\\\\.\\", 0) == 0) name = name.substr(4);
    if (name.size() < 4 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) return {};
    for (size_t i = 3; i < name.size(); ++i)
        if (name[i] < L'0' || name[i] > L'9') return {};
    for (size_t i = 0; i < 3; ++i)
        name[i] = static_cast<wchar_t>(towupper(name[i]));
    return name;
}

bool ComPresent(const std::wstring& com) {
    // The system's name for the port, without opening it (an open raises DTR, which resets
    // some devices).
    wchar_t target[512];
    if (QueryDosDeviceW(com.c_str(), target, 512) != 0) return true;
    COMMCONFIG config{};
    DWORD size = sizeof config;
    if (GetDefaultCommConfigW(com.c_str(), &config, &size) != 0) return true;
    // A port the DOS device namespace does not list (Wine maps its ports on open): an open
    // without access asks the driver only whether it is there. One another program holds is.
    const std::wstring device = L"\\\\.\\" + com;
    const HANDLE h = CreateFileW(device.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION;
}

// A HID device path (\\?\hid#...): present when a probing open (no access, shared) finds it.
bool HidPresent(const std::wstring& path) {
    const HANDLE h =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

bool IsHidPath(const std::wstring& path) {
    return path.rfind(L"\\\\?\\", 0) == 0 && _wcsnicmp(path.c_str() + 4, L"hid", 3) == 0;
}

} // namespace

PortNode InspectPort(const std::string& port) {
    PortNode node;
    const std::wstring com = ComName(port);
    if (!com.empty()) {
        if (ComPresent(com)) {
            node.kind = PortNode::Device;
            node.subsystem = "tty";
        }
        return node;
    }
    const std::wstring wide = Widen(port);
    if (IsHidPath(wide)) {
        if (HidPresent(wide)) {
            node.kind = PortNode::Device;
            node.subsystem = "hidraw";
        }
        return node;
    }
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) node.kind = PortNode::NotDevice;
    return node;
}

bool PortPresent(const std::string& port) {
    const std::wstring com = ComName(port);
    if (!com.empty()) return ComPresent(com);
    return HidPresent(Widen(port));
}

} // namespace cli
