// A HID device played below the system calls: a table for win32_hid_api.h whose SetupAPI,
// hid.dll and overlapped file calls answer as Windows does for one device (its collection's
// path, attributes, caps and serial number, input reports as they come, output reports taken
// or held), on a virtual clock that the waits move. Calls the backend must never make (a read
// while one is in flight, a handle closed with its request still in flight, a buffer of the
// wrong size, preparsed data not freed, an overlapped call without its event) are refused and
// counted as faults.
//
// A device is scripted (reports queued at given times, a write held, a removal at a time) or
// has a HID device model behind it, whose reports and reboot it follows.
#pragma once

#include "platform/win32/win32_hid_api.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/scanner_model.h"

namespace scripted {

struct Device {
    std::wstring path =
        L"\\\\?\\hid#vid_0c2e&pid_0b61&mi_00#7&1b2c3d4e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    uint16_t vendorId = 0x0C2E;
    uint16_t productId = 0x0B61;
    std::wstring serial = L"17284B0123"; // "" : none (the call fails)
    HIDP_CAPS caps{};                    // set by the constructor: the scanner's collection
    bool present = true;
    // Input reports and the virtual time each arrives at.
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> reports;
    // Bytes a completed read delivers at most (0: the whole report): a short read.
    uint32_t shortReadBytes = 0;
    // Time a write completes at, counted from its start (0: at once); ~0u: never.
    uint32_t writeTakesMs = 0;
    // The device leaves at this time (~0u: never).
    uint32_t removedAt = ~0u;
    // A model behind the device: its output reports, features and input reports go to and
    // come from the model, and it is present while the model is online.
    sim::HidScanner* model = nullptr;
    std::vector<std::vector<uint8_t>> written; // output reports taken (scripted devices)
    std::vector<std::vector<uint8_t>> features;
    std::vector<ULONG> inputBuffers; // HidD_SetNumInputBuffers calls
    Device();
};

// One scripted world; install() puts its table in force until the world is destroyed.
class World {
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Device& Add(Device device = Device());
    uint32_t now = 0;
    // Moves another clock with this one (the simulated platform's, for a whole flash).
    std::function<void(uint32_t ms)> onAdvance;
    // Called when a device leaves (a removal notification for the watchers).
    std::function<void()> onRemoval;

    // What happened.
    std::vector<std::string> calls; // names of the calls, in order ("ReadFile", "CancelIo", ...)
    std::vector<std::string> faults;
    int openHandles = 0; // device handles
    int openEvents = 0;
    int preparsedHeld = 0;
    int infoSetsHeld = 0;
    int Count(const std::string& call) const;

    // --- the implementation (public for the table's plain functions)
    struct Event {
        bool manual = true;
        bool signalled = false;
    };
    struct Request {
        bool read = false;
        OVERLAPPED* ov = nullptr;
        uint8_t* buf = nullptr;
        DWORD len = 0;
        uint32_t due = ~0u; // a write's completion
        bool cancelled = false;
        bool done = false;
    };
    struct Open {
        Device* device = nullptr;
        bool overlapped = false;
        bool exclusive = false;
        std::vector<Request> requests;
    };
    std::deque<Device> devices;
    std::map<HANDLE, Event> events;
    std::map<HANDLE, Open> handles;
    uintptr_t nextHandle = 0x1000;

    HANDLE NewHandle() { return reinterpret_cast<HANDLE>(nextHandle += 4); }
    void Fault(const std::string& what) { faults.push_back(what); }
    bool Present(Device& d);
    // Completes what is due by now on every handle; true when any request completed.
    bool Progress();
    void Complete(Request& r, DWORD status, DWORD count);
    void Advance(uint32_t ms);
    // The time of the next thing to happen (a report, a write's completion, a removal), or ~0u.
    uint32_t NextEvent();

  private:
    const plat::win32::HidApi* previous_;
};

} // namespace scripted
