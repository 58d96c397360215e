// The console's control events as cancel requests. The system runs the handler on a thread of
// its own; it only queues the event, and the watching thread reacts as on Linux.
#include "signals.h"

#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

namespace cli {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<int> g_pending;
bool g_watching = false;
bool g_stop = false;
bool g_done = false; // the watcher has stopped: the flashes are over

BOOL WINAPI OnControl(DWORD type) {
    const int signo = type == CTRL_C_EVENT ? SIGINT : type == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_pending.push_back(signo);
    g_changed.notify_all();
    // The console window closing, a log-off or a shut-down end the process when this returns:
    // give the cancel its time to set the port back first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        g_changed.wait_for(lock, std::chrono::milliseconds(4500), [] { return g_done; });
    return TRUE;
}

} // namespace

const char* SignalName(int signo) {
    return signo == SIGINT ? "Ctrl-C" : signo == SIGBREAK ? "Ctrl-Break" : "the console closing";
}

SignalEvents::SignalEvents() {
    SetConsoleCtrlHandler(nullptr, FALSE); // Ctrl-C on, also when our parent turned it off for us
    if (SetConsoleCtrlHandler(OnControl, TRUE)) fd_ = 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pending.clear();
    g_done = false;
}

SignalEvents::~SignalEvents() {
    Stop();
    if (fd_ >= 0) SetConsoleCtrlHandler(OnControl, FALSE);
}

int SignalEvents::Take() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_pending.empty()) return 0;
    const int signo = g_pending.front();
    g_pending.pop_front();
    return signo;
}

bool SignalEvents::Watch(std::function<void(int, int)> onSignal) {
    if (fd_ < 0) return false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_watching) return false;
        g_watching = true;
        g_stop = false;
    }
    thread_ = std::thread([this, onSignal] {
        for (;;) {
            int signo = 0;
            {
                std::unique_lock<std::mutex> lock(g_mutex);
                g_changed.wait(lock, [] { return g_stop || !g_pending.empty(); });
                if (g_pending.empty()) return;
                signo = g_pending.front();
                g_pending.pop_front();
            }
            onSignal(signo, ++count_);
        }
    });
    return true;
}

void SignalEvents::Stop() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
        g_changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watching = false;
    g_done = true;
    g_changed.notify_all();
}

} // namespace cli
