#include "prompt_io.h"

#include <windows.h>

#include "util.h"

namespace cli {

namespace {

HANDLE H(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

bool Woken(std::intptr_t wake, DWORD waitMs) {
    return wake != -1 && WaitForSingleObject(H(wake), waitMs) == WAIT_OBJECT_0;
}

} // namespace

std::intptr_t OpenWake() {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event ? reinterpret_cast<std::intptr_t>(event) : -1;
}

void SignalWake(std::intptr_t wake) {
    if (wake != -1) SetEvent(H(wake));
}

void CloseWake(std::intptr_t wake) {
    if (wake != -1) CloseHandle(H(wake));
}

QuestionChannel::QuestionChannel(std::intptr_t wake) : wake_(wake) {
    // The console itself when there is one, so that piped input cannot answer by accident.
    const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    own_ = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (own_) {
        in_ = reinterpret_cast<std::intptr_t>(in);
        out_ = reinterpret_cast<std::intptr_t>(out);
        return;
    }
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    in_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
    out_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_ERROR_HANDLE));
}

QuestionChannel::~QuestionChannel() {
    if (!own_) return;
    CloseHandle(H(in_));
    CloseHandle(H(out_));
}

void QuestionChannel::Write(const std::string& text) {
    if (own_) {
        const std::wstring wide = Widen(text);
        DWORD written = 0;
        WriteConsoleW(H(out_), wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(H(out_), text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
            n == 0)
            return;
        done += n;
    }
}

QuestionChannel::Got QuestionChannel::ReadLine(std::string* line, size_t max,
                                               const std::atomic<bool>& interrupted) {
    const HANDLE in = H(in_);
    if (own_) {
        // Key by key, echoed here, so that a wake ends the wait (a line read would hold it).
        std::wstring typed;
        for (;;) {
            if (interrupted) return Got::Woken;
            HANDLE waits[2] = {in, H(wake_)};
            const DWORD rc = WaitForMultipleObjects(wake_ != -1 ? 2 : 1, waits, FALSE, INFINITE);
            if (rc == WAIT_OBJECT_0 + 1 || interrupted) return Got::Woken;
            if (rc != WAIT_OBJECT_0) return Got::Ended;
            INPUT_RECORD record{};
            DWORD n = 0;
            if (!ReadConsoleInputW(in, &record, 1, &n)) return Got::Ended;
            if (n == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
            const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
            if (c == L'\r' || c == L'\n') {
                Write("\r\n");
                *line = Narrow(typed).substr(0, max);
                return Got::Line;
            }
            if (c == 26 && typed.empty()) return Got::Ended; // Ctrl-Z
            if (c == L'\b') {
                if (!typed.empty()) {
                    typed.pop_back();
                    Write("\b \b");
                }
            } else if (c >= 32 && typed.size() < max) {
                typed.push_back(c);
                Write(Narrow(std::wstring(1, c)));
            }
        }
    }
    bool pipe = GetFileType(in) == FILE_TYPE_PIPE;
    for (;;) {
        if (interrupted || Woken(wake_, 0)) return Got::Woken;
        if (pipe) {
            DWORD available = 0;
            if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
                // A pipe that cannot be looked into (a broken one ends the read below; Wine's
                // host pipes are never peekable): read as a file, the wake unheard until a byte.
                pipe = false;
                continue;
            }
            if (available == 0) {
                if (Woken(wake_, 50)) return Got::Woken;
                if (wake_ == -1) Sleep(50);
                continue;
            }
        }
        char c = 0;
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) return Got::Ended;
        if (c == '\n') return Got::Line;
        if (line->size() < max) *line += c;
    }
}

} // namespace cli
