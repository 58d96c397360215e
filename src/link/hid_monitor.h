// The HID device monitor: a thread that watches for HID removals while a flash follows its
// device, and closes the link once its own device has gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class EventSink;
class Usb;

class HidMonitor {
  public:
    // usb: the link whose device is watched (and closed when it has gone); log: where the
    // monitor's lines go. Both outlive the monitor.
    HidMonitor(Usb& usb, EventSink& log) : m_usb(usb), m_log(log) {}
    HidMonitor(const HidMonitor&) = delete;
    HidMonitor& operator=(const HidMonitor&) = delete;

    // The services the monitor runs on: its thread, the removal notifications and the errors of
    // both. Bound before a start: an unbound monitor starts no thread and watches nothing.
    void Use(plat::Threads& threads, plat::RemovalNotices& removals, plat::Errors& errors);
    void Use(const plat::Services& services) { Use(services.threads, services.removals, services.errors); }

    // Starts the monitor for the device named portName; false when the thread cannot be
    // created. One monitor at a time: a running one is ended first.
    bool Start(const wchar_t* portName);
    // A monitor runs and watches: false once it has ended, also when it could not set up its
    // watch, or when it has seen the device leave.
    bool Watching() const;
    // Ends a running monitor from outside (it then no longer touches the link or the log),
    // writes "HID Monitor Thread Terminated" and forgets the thread. Nothing when none runs.
    void End();
    // The monitor's work on the calling thread, until its device has gone or it is ended.
    uint32_t Run(const wchar_t* portName);
    plat::Handle Thread() const { return m_thread; }

    // The starter's record of a monitor getting ready.
    struct Startup;

  private:
    static void ThreadStart(void* arg);
    uint32_t Run(const wchar_t* portName, Startup* startup);
    bool StopRequested() const { return m_stop.load() != 0; }

    Usb& m_usb;
    EventSink& m_log;
    plat::Threads* m_threads = nullptr;
    plat::RemovalNotices* m_removals = nullptr;
    plat::Errors* m_errors = nullptr;
    plat::Handle m_thread = plat::kInvalidHandle;
    std::atomic<int32_t> m_active{0};
    std::atomic<int32_t> m_stop{0}; // stop request polled by the monitor loop
};
