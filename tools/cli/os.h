// What the command needs from the system beyond the library, written once per system
// (os_posix.cpp, os_win32.cpp) so that the commands themselves are written once.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace cli {

// First thing in main: the process set up for a command-line tool. On Windows the command line
// is read again as UTF-8 (*argv replaced), and the console takes UTF-8 and its own line redraw.
void PrepareProcess(int* argc, char*** argv);

// The stream is a terminal that redraws a line (\r and the erase-line sequence).
bool IsTerminal(std::FILE* stream);
// Its width in columns; 80 when it cannot be told.
int TerminalColumns(std::FILE* stream);

// The calendar time of t in UTC.
std::tm UtcTime(std::time_t t);

// The characters that end a directory in a path ("/"; on Windows "/\\" as well).
extern const char kPathSeparators[];

// A new, empty file of our own for a log to read back; "" when none can be made.
std::string TempFile();
void RemoveFile(const std::string& path);

// What a file name leads to, looked at without waiting on it; for CannotOpen *error says why.
enum class FileKind { Regular, Other, CannotOpen };
FileKind LookAtFile(const std::string& path, std::string* error);
// Opens a regular file for reading, never waiting on a FIFO; null with *error a sentence.
std::FILE* OpenRegularFile(const std::string& path, std::string* error);

// What a port name leads to, before the library is asked.
struct PortNode {
    enum Kind { Missing, Unreachable, NotDevice, Device } kind = Missing;
    std::string error;     // Unreachable: why
    std::string subsystem; // Device: "tty", "hidraw", another kind, or "" when unknown
};
PortNode InspectPort(const std::string& port);
// The port's name is there (again), as after a device's reboot.
bool PortPresent(const std::string& port);

} // namespace cli
