// What the host's desktop offers: the notice box, debugger output, the console, a fatal exit.
#pragma once

#include <cstdint>
#include <cstdio>

namespace plat {

// Notice box types and answers.
inline constexpr uint32_t kMbOkCancel = 0x01;
inline constexpr uint32_t kMbIconExclamation = 0x30;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

class HostUi {
  public:
    virtual ~HostUi() = default;
    // The notice box: returns kIdOk, kIdCancel or another button id; 0 when there is no way
    // to ask (no handler installed on Linux): the caller then writes the text to the log at
    // level 0 and takes the answer as OK.
    virtual int MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) = 0;
    virtual void DebugOutput(const wchar_t* text) = 0;
    virtual void DebugOutputA(const char* text) = 0;
    // Allocates (or reuses) the process's console, titles it, sizes its buffer, and returns an
    // unbuffered text stream on its output; null when there is none.
    virtual std::FILE* OpenConsole(const wchar_t* title, int bufferLines) = 0;
    // Breaks into a debugger if one is attached, then ends the process with the code.
    [[noreturn]] virtual void FatalExit(int code) = 0;
};

} // namespace plat
