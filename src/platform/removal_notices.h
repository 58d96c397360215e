// HID removal notifications for the device monitor thread.
#pragma once

#include <cstdint>
#include <memory>

namespace plat {

// Setup and teardown stages of the HID removal monitor, for its messages.
enum class MonitorStage {
    Ok,
    RegisterClass,
    ClassInstance,
    CreateWindow,
    RegisterNotification,
    UnregisterNotification,
    DestroyWindow,
    UnregisterClass
};

// Delivers HID removal notifications to the monitor thread that created it.
class HidRemovalWatcher {
  public:
    virtual ~HidRemovalWatcher() = default;
    // Waits at most timeoutMs for notifications; returns the number of completed removals
    // of any HID device seen (0 when none arrived).
    virtual int Pump(uint32_t timeoutMs) = 0;
    // Unregisters the notification, takes the window down and unregisters its class.
    // Returns Ok, or the stage that failed (error code through LastError()).
    // destroyedWindow is set when the window was destroyed.
    virtual MonitorStage Close(bool* destroyedWindow) = 0;
};

class RemovalNotices {
  public:
    virtual ~RemovalNotices() = default;
    // The watcher belongs to the calling thread. On failure returns null with *failed set to
    // the stage and LastError() set.
    virtual std::unique_ptr<HidRemovalWatcher> WatchHidRemovals(const wchar_t* className,
                                                                MonitorStage* failed) = 0;
};

} // namespace plat
