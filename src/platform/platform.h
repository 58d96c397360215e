// Every operating-system service the library uses, one small interface per service.
//
// Nothing above src/platform/ includes an OS header or calls an OS function. The logic is
// written against Win32 semantics (handles, a tick count, non-blocking serial reads, HID
// reports with time-outs); the posix, win32 and sim backends provide them. A backend is one
// Platform, which offers every service; code that needs one or two of them takes those by
// reference (or a Services bundle) from its caller.
#pragma once

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/hid_devices.h"
#include "platform/host_ui.h"
#include "platform/removal_notices.h"
#include "platform/serial_ports.h"
#include "platform/threads.h"

namespace plat {

// A whole backend: every service at once. The last error (Errors) is the calling thread's
// last failure of any of them.
class Platform : public Clock,
                 public Files,
                 public SerialPorts,
                 public HidDevices,
                 public RemovalNotices,
                 public Threads,
                 public HostUi,
                 public Errors {
  public:
    ~Platform() override = default;
};

// The services of one platform, each by reference, for a caller that is handed them instead
// of the whole platform.
struct Services {
    explicit Services(Platform& platform)
        : clock(platform), files(platform), serial(platform), hid(platform), removals(platform),
          threads(platform), ui(platform), errors(platform) {}
    Clock& clock;
    Files& files;
    SerialPorts& serial;
    HidDevices& hid;
    RemovalNotices& removals;
    Threads& threads;
    HostUi& ui;
    Errors& errors;
};

// The process-wide platform. Defaults to the native backend.
Platform& Current();
// Installs a platform (tests install the sim); null restores the native backend.
void SetCurrent(Platform* platform);
// The platform in force on the calling thread only, over SetCurrent's (null: none). Lets tests
// run several simulated worlds side by side, one per flashing thread; the threads a simulated
// world starts take that world. The library itself never sets it.
void SetCurrentForThread(Platform* platform);
// A fault that no caller can be handed a service for (a log destroyed while it is still held):
// the message goes to the debugger output of the platform in force, which then ends the process
// with code 1.
[[noreturn]] void FatalFault(const char* message);

// The native backend of this build (posix or win32).
Platform& Native();

} // namespace plat
