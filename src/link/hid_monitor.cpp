#include "link/hid_monitor.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/context.h"

namespace {

constexpr uint32_t kPumpMs = 5;
// Real time a start waits for the monitor to watch; only a platform that hangs gets near it.
constexpr auto kStartupWait = std::chrono::seconds(10);

bool StopRequested(const CFlashContext* ctx) {
    return ctx->m_hidMonitorStop.load() != 0;
}

// The starting thread waits until the monitor watches (or has given up), so a device that
// leaves right after the start is not missed. Lives on the starter's stack.
struct Startup {
    CFlashContext* ctx;
    std::mutex mutex;
    std::condition_variable cv;
    bool settled = false;
};

void Settle(Startup*& startup) {
    if (!startup) return;
    {
        std::lock_guard<std::mutex> lock(startup->mutex);
        startup->settled = true;
        startup->cv.notify_all();
    }
    startup = nullptr; // gone once the starter wakes
}

uint32_t RunMonitor(CFlashContext* ctx, Startup* startup);

void MonitorThreadStart(void* arg) {
    auto* startup = static_cast<Startup*>(arg);
    RunMonitor(startup->ctx, startup);
}

uint32_t RunMonitor(CFlashContext* ctx, Startup* startup) {
    struct SettleOnExit {
        Startup*& startup;
        ~SettleOnExit() { Settle(startup); }
    } settleOnExit{startup};
    // However the thread ends, it watches no more; cleared before the starter is let go, so
    // a monitor that could not set itself up counts as none.
    struct EndedOnExit {
        CFlashContext* ctx;
        ~EndedOnExit() { ctx->m_hidMonitorActive = 0; }
    } endedOnExit{ctx};
    plat::Platform& p = plat::Current();
    ctx->m_hidMonitorActive = 1;
    LogEvent(ctx, L"HidThreadProc: ENTER");

    // The watcher registers the class, creates the hidden window and registers for the HID
    // interface class; it belongs to this thread.
    plat::MonitorStage failed = plat::MonitorStage::Ok;
    std::unique_ptr<plat::HidRemovalWatcher> watcher =
        p.WatchHidRemovals(ctx->m_portName ? ctx->m_portName : L"", &failed);
    const uint32_t setupError = watcher ? 0 : p.LastError();
    const plat::NativeError setupReason = watcher ? plat::NativeError{} : p.LastNativeError();
    if (!watcher) {
        switch (failed) {
        case plat::MonitorStage::RegisterClass:
            LogEvent(ctx, L"RegisterClassEx Failed with err");
            return 0;
        case plat::MonitorStage::ClassInstance:
            LogEvent(ctx, L"wndClass.hInstance is invalid.  CreateWindowEx was not invoked");
            return 0;
        case plat::MonitorStage::CreateWindow:
            LogEvent(ctx, L"CreateWindowEx Failed with err");
            return 0;
        case plat::MonitorStage::RegisterNotification:
            break; // the window was created; its creation message below comes first
        default:
            LogEvent(ctx, L"CreateWindowEx Failed with err");
            return 0;
        }
    }
    // What the window procedure writes when the window is created with the context.
    LogEvent(ctx, L"WinProcCallback Retrieved MyPrivateParams");
    if (!watcher) {
        LogPrintf(ctx, LOG_ERROR, L"RegisterDeviceNotification Failed with err = %d\n", setupError);
        LogNativeReason(ctx, LOG_ERROR, setupReason);
        return 0;
    }

    // Held from a failed probe until the link is closed, so the flash thread finds the link
    // closed as soon as it comes back to it.
    std::unique_lock<std::recursive_mutex> departed;
    // A device that left before the notification was registered sends none any more: probe
    // once before the starter goes on, so its departure is not missed.
    {
        std::unique_lock<std::recursive_mutex> link(ctx->m_usb.m_ioLock);
        if (!ctx->m_usb.ProbeDevice()) {
            LogEvent(ctx, L"Our Device Disconnected");
            ctx->m_hidMonitorActive = 0;
            departed = std::move(link);
        }
    }
    Settle(startup);
    bool probePending = false;
    while (ctx->m_hidMonitorActive.load() != 0 && !StopRequested(ctx)) {
        if (watcher->Pump(kPumpMs) > 0) probePending = true;
        if (!probePending || StopRequested(ctx)) continue;
        // The flash thread may hold the link in a call that waits for this thread to pump;
        // the probe then comes on a later pass.
        std::unique_lock<std::recursive_mutex> link(ctx->m_usb.m_ioLock, std::try_to_lock);
        if (!link.owns_lock()) continue;
        probePending = false;
        // Any HID device's removal: only the failure of our own handle counts.
        if (!ctx->m_usb.ProbeDevice()) {
            LogEvent(ctx, L"Our Device Disconnected");
            ctx->m_hidMonitorActive = 0;
            departed = std::move(link);
        }
    }

    // Ended from outside: the window and the notification go with the thread, the class stays
    // registered for the next monitor, and nothing more touches the context or the link.
    if (StopRequested(ctx)) return 0;

    bool destroyedWindow = false;
    const plat::MonitorStage closed = watcher->Close(&destroyedWindow);
    const uint32_t closeError = closed == plat::MonitorStage::Ok ? 0 : p.LastError();
    const plat::NativeError closeReason =
        closed == plat::MonitorStage::Ok ? plat::NativeError{} : p.LastNativeError();
    watcher.reset();

    if (closed == plat::MonitorStage::UnregisterNotification) {
        LogPrintf(ctx, LOG_ERROR, L"UnregisterDeviceNotification Failed with err = %d\n", closeError);
        LogNativeReason(ctx, LOG_ERROR, closeReason);
        return 0;
    }
    if (destroyedWindow) LogEvent(ctx, L"Destroyed HID Monitor Window");
    if (closed == plat::MonitorStage::UnregisterClass) {
        LogPrintf(ctx, LOG_ERROR, L"UnregisterClass Failed with err = %d\n", closeError);
        LogNativeReason(ctx, LOG_ERROR, closeReason);
        return 0;
    }
    if (StopRequested(ctx)) return 0;
    LogEvent(ctx, L"HidThreadProc: EXIT");
    ctx->m_usb.CloseUSBPort();
    return 1;
}

} // namespace

uint32_t HidThreadProc(CFlashContext* ctx) {
    return RunMonitor(ctx, nullptr);
}

bool StartHidMonitor(CFlashContext* ctx) {
    // One monitor at a time.
    EndHidMonitor(ctx);
    ctx->m_hidMonitorStop = 0;
    Startup startup{ctx, {}, {}, false};
    plat::Handle thread = plat::Current().StartThread(&MonitorThreadStart, &startup);
    if (thread == plat::kInvalidHandle) return false;
    ctx->m_hidMonitorThread = thread;
    std::unique_lock<std::mutex> lock(startup.mutex);
    if (!startup.cv.wait_for(lock, kStartupWait, [&] { return startup.settled; })) {
        // Never settled: ask the thread to stop before the startup record goes away.
        lock.unlock();
        EndHidMonitor(ctx);
        return false;
    }
    return true;
}

bool HidMonitorWatching(const CFlashContext* ctx) {
    return ctx->m_hidMonitorThread != plat::kInvalidHandle && ctx->m_hidMonitorActive.load() != 0;
}

void EndHidMonitor(CFlashContext* ctx) {
    if (ctx->m_hidMonitorThread == plat::kInvalidHandle) return;
    ctx->m_hidMonitorStop = 1;
    plat::Current().JoinThread(ctx->m_hidMonitorThread);
    LogEvent(ctx, L"HID Monitor Thread Terminated");
    ctx->m_hidMonitorThread = plat::kInvalidHandle;
}
