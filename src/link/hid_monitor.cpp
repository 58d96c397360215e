#include "link/hid_monitor.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "link/event_sink.h"
#include "link/usb.h"
#include "log/log.h"

// The starting thread waits until the monitor watches (or has given up), so a device that
// leaves right after the start is not missed. Lives on the starter's stack.
struct HidMonitor::Startup {
    HidMonitor* monitor;
    const wchar_t* portName;
    std::mutex mutex;
    std::condition_variable cv;
    bool settled = false;
};

namespace {

constexpr uint32_t kPumpMs = 5;
// Real time a start waits for the monitor to watch; only a platform that hangs gets near it.
constexpr auto kStartupWait = std::chrono::seconds(10);

using Startup = HidMonitor::Startup;

void Settle(Startup*& startup) {
    if (!startup) return;
    {
        std::lock_guard<std::mutex> lock(startup->mutex);
        startup->settled = true;
        startup->cv.notify_all();
    }
    startup = nullptr; // gone once the starter wakes
}

} // namespace

void HidMonitor::ThreadStart(void* arg) {
    auto* startup = static_cast<Startup*>(arg);
    startup->monitor->Run(startup->portName, startup);
}

uint32_t HidMonitor::Run(const wchar_t* portName, Startup* startup) {
    struct SettleOnExit {
        Startup*& startup;
        ~SettleOnExit() { Settle(startup); }
    } settleOnExit{startup};
    // However the thread ends, it watches no more; cleared before the starter is let go, so
    // a monitor that could not set itself up counts as none.
    struct EndedOnExit {
        std::atomic<int32_t>& active;
        ~EndedOnExit() { active = 0; }
    } endedOnExit{m_active};
    if (!m_removals) return 0;
    plat::RemovalNotices& p = *m_removals;
    plat::Errors& e = *m_errors;
    m_active = 1;
    m_log.Event(L"HidThreadProc: ENTER");

    // The watcher registers the class, creates the hidden window and registers for the HID
    // interface class; it belongs to this thread.
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    std::unique_ptr<plat::HidRemovalWatcher> watcher = p.WatchHidRemovals(portName ? portName : L"", &failed);
    const uint32_t setupError = watcher ? 0 : e.LastError();
    const plat::NativeError setupReason = watcher ? plat::NativeError{} : e.LastNativeError();
    if (!watcher) {
        switch (failed) {
        case plat::MonitorStage::RegisterClass:
            m_log.Event(L"RegisterClassEx Failed with err");
            return 0;
        case plat::MonitorStage::ClassInstance:
            m_log.Event(L"wndClass.hInstance is invalid.  CreateWindowEx was not invoked");
            return 0;
        case plat::MonitorStage::CreateWindow:
            m_log.Event(L"CreateWindowEx Failed with err");
            return 0;
        case plat::MonitorStage::RegisterNotification:
            break; // the window was created; its creation message below comes first
        default:
            m_log.Event(L"CreateWindowEx Failed with err");
            return 0;
        }
    }
    // What the window procedure writes when the window is created with the context.
    m_log.Event(L"WinProcCallback Retrieved MyPrivateParams");
    if (!watcher) {
        if (Log* log = m_log.Lines())
            log->Printf(LOG_ERROR, L"RegisterDeviceNotification Failed with err = %d\n", setupError);
        LogNativeReason(m_log.Lines(), LOG_ERROR, setupReason);
        return 0;
    }

    // Held from a failed probe until the link is closed, so the flash thread finds the link
    // closed as soon as it comes back to it.
    std::unique_lock<std::recursive_mutex> departed;
    // A device that left before the notification was registered sends none any more: probe
    // once before the starter goes on, so its departure is not missed.
    {
        std::unique_lock<std::recursive_mutex> link(m_usb.m_ioLock);
        if (!m_usb.ProbeDevice()) {
            m_log.Event(L"Our Device Disconnected");
            m_active = 0;
            departed = std::move(link);
        }
    }
    Settle(startup);
    bool probePending = false;
    while (m_active.load() != 0 && !StopRequested()) {
        if (watcher->Pump(kPumpMs) > 0) probePending = true;
        if (!probePending || StopRequested()) continue;
        // The flash thread may hold the link in a call that waits for this thread to pump;
        // the probe then comes on a later pass.
        std::unique_lock<std::recursive_mutex> link(m_usb.m_ioLock, std::try_to_lock);
        if (!link.owns_lock()) continue;
        probePending = false;
        // Any HID device's removal: only the failure of our own handle counts.
        if (!m_usb.ProbeDevice()) {
            m_log.Event(L"Our Device Disconnected");
            m_active = 0;
            departed = std::move(link);
        }
    }

    // Ended from outside: the window and the notification go with the thread, the class stays
    // registered for the next monitor, and nothing more touches the context or the link.
    if (StopRequested()) return 0;

    bool destroyedWindow = false;
    const plat::MonitorStage closed = watcher->Close(&destroyedWindow);
    const uint32_t closeError = closed == plat::MonitorStage::Ok ? 0 : e.LastError();
    const plat::NativeError closeReason =
        closed == plat::MonitorStage::Ok ? plat::NativeError{} : e.LastNativeError();
    watcher.reset();

    if (closed == plat::MonitorStage::UnregisterNotification) {
        if (Log* log = m_log.Lines())
            log->Printf(LOG_ERROR, L"UnregisterDeviceNotification Failed with err = %d\n", closeError);
        LogNativeReason(m_log.Lines(), LOG_ERROR, closeReason);
        return 0;
    }
    if (destroyedWindow) m_log.Event(L"Destroyed HID Monitor Window");
    if (closed == plat::MonitorStage::UnregisterClass) {
        if (Log* log = m_log.Lines())
            log->Printf(LOG_ERROR, L"UnregisterClass Failed with err = %d\n", closeError);
        LogNativeReason(m_log.Lines(), LOG_ERROR, closeReason);
        return 0;
    }
    if (StopRequested()) return 0;
    m_log.Event(L"HidThreadProc: EXIT");
    m_usb.CloseUSBPort();
    return 1;
}

uint32_t HidMonitor::Run(const wchar_t* portName) {
    return Run(portName, nullptr);
}

void HidMonitor::Use(plat::Threads& threads, plat::RemovalNotices& removals, plat::Errors& errors) {
    m_threads = &threads;
    m_removals = &removals;
    m_errors = &errors;
}

bool HidMonitor::Start(const wchar_t* portName) {
    // One monitor at a time.
    End();
    if (!m_threads) return false;
    m_stop = 0;
    Startup startup{this, portName, {}, {}, false};
    plat::Handle thread = m_threads->StartThread(&HidMonitor::ThreadStart, &startup);
    if (thread == plat::kInvalidHandle) return false;
    m_thread = thread;
    std::unique_lock<std::mutex> lock(startup.mutex);
    if (!startup.cv.wait_for(lock, kStartupWait, [&] { return startup.settled; })) {
        // Never settled: ask the thread to stop before the startup record goes away.
        lock.unlock();
        End();
        return false;
    }
    return true;
}

bool HidMonitor::Watching() const {
    return m_thread != plat::kInvalidHandle && m_active.load() != 0;
}

void HidMonitor::End() {
    if (m_thread == plat::kInvalidHandle) return;
    m_stop = 1;
    m_threads->JoinThread(m_thread);
    m_log.Event(L"HID Monitor Thread Terminated");
    m_thread = plat::kInvalidHandle;
}
