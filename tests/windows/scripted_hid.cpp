/*
 * Plays the HID, SetupAPI and overlapped file calls of Windows against an in-memory World, so that
 * code going through plat::win32::HidApi can run without a device and on a simulated clock.
 * Constructing a World installs the function table below, and destroying it puts the previous
 * table back. The table's functions take one shared lock, record their name in the world's call
 * list, and report calls they find wrong through Fault. ReadFile_ and WriteFile_ queue requests;
 * Progress completes those that are due, and GetOverlappedResult_ hands out the result and removes
 * the request. WaitForSingleObject_ uses no real time: it alternates Progress, NextEvent and
 * Advance until its event is signalled or its deadline is reached.
 */
#include "scripted_hid.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <mutex>

namespace scripted {

namespace {

// The API functions have no context argument, so they reach their world through this pointer. It
// is set only while a World exists, and one World at a time can be served.
World* g_world = nullptr;
// The monitor thread probes while the flash thread reads.
std::recursive_mutex g_mu;
using Guard = std::lock_guard<std::recursive_mutex>;

const GUID kHidGuid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// A made-up value that is only compared, never dereferenced. All device sets share it, so the
// count in infoSetsHeld is what tells whether a set is still held.
const HDEVINFO kInfoSet = reinterpret_cast<HDEVINFO>(0x7710);

World& W() {
    return *g_world;
}

std::wstring Lower(std::wstring s) {
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// Evaluated afresh on each call, in the order of the world's devices. An enumeration index
// therefore refers to the devices present at that moment, and indexes shift when an earlier device
// goes away.
std::vector<Device*> PresentDevices() {
    std::vector<Device*> out;
    for (auto& d : W().devices)
        if (W().Present(d)) out.push_back(&d);
    return out;
}

World::Open* FindOpen(HANDLE h) {
    auto it = W().handles.find(h);
    return it == W().handles.end() ? nullptr : &it->second;
}

// A call on a device handle: the handle must be one of ours and its device present.
World::Open* Usable(HANDLE h, const char* call) {
    // The two failures differ: an unknown handle is a mistake of the caller and recorded as a
    // Fault, while a device that has gone is an ordinary condition and gives only the Windows
    // error.
    World::Open* o = FindOpen(h);
    if (!o) {
        W().Fault(std::string(call) + " on a handle that is not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!W().Present(*o->device)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return o;
}

void WINAPI GetHidGuid(LPGUID guid) {
    Guard g(g_mu);
    W().calls.push_back("HidD_GetHidGuid");
    *guid = kHidGuid;
}

HDEVINFO WINAPI GetClassDevs(const GUID* guid, PCWSTR, HWND, DWORD flags) {
    Guard g(g_mu);
    W().calls.push_back("SetupDiGetClassDevs");
    // Both flags have to be set, hence the comparison with the whole mask; testing for a nonzero
    // result would accept either one alone.
    if (!guid || *guid != kHidGuid ||
        (flags & (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        W().Fault("SetupDiGetClassDevs: not the present interfaces of the HID class");
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ++W().infoSetsHeld;
    return kInfoSet;
}

BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    Guard g(g_mu);
    W().calls.push_back("SetupDiEnumDeviceInterfaces");
    if (set != kInfoSet || !data || data->cbSize != sizeof *data || !guid || *guid != kHidGuid) {
        W().Fault("SetupDiEnumDeviceInterfaces: bad arguments");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto present = PresentDevices();
    // This error is the normal end of an enumeration, not a Fault. With two devices present,
    // indexes 0 and 1 succeed and index 2 ends the caller's loop.
    if (index >= present.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = kHidGuid;
    data->Flags = SPINT_ACTIVE;
    // Carries the device to GetDeviceInterfaceDetail, which casts the field back. The caller must
    // pass the structure on with this field unchanged.
    data->Reserved = reinterpret_cast<ULONG_PTR>(present[index]);
    return TRUE;
}

BOOL WINAPI GetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                     PSP_DEVINFO_DATA) {
    Guard g(g_mu);
    W().calls.push_back("SetupDiGetDeviceInterfaceDetail");
    if (set != kInfoSet || !data || !data->Reserved) {
        W().Fault("SetupDiGetDeviceInterfaceDetail: bad arguments");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* device = reinterpret_cast<Device*>(data->Reserved);
    // The size in bytes up to the path, plus the path with its terminating null. A path of 10
    // characters adds 11 * 2 = 22 bytes, as wchar_t has two bytes on Windows.
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (device->path.size() + 1) * sizeof(wchar_t));
    if (required) *required = need;
    // Serves the usual two-step call: the first, without a buffer, fails here but has already
    // stored the needed size in required; the second comes with a buffer of that size.
    if (!detail || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize holds the size of the fixed structure, not of the larger buffer allocated for the
    // path; that one is passed as size.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        W().Fault("SetupDiGetDeviceInterfaceDetail: cbSize is not the structure's");
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, device->path.c_str(), (device->path.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set) {
    Guard g(g_mu);
    W().calls.push_back("SetupDiDestroyDeviceInfoList");
    if (set != kInfoSet || W().infoSetsHeld == 0) {
        W().Fault("SetupDiDestroyDeviceInfoList: no such set");
        return FALSE;
    }
    --W().infoSetsHeld;
    return TRUE;
}

HANDLE WINAPI CreateFileW_(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                           DWORD flags, HANDLE) {
    Guard g(g_mu);
    World& w = W();
    w.calls.push_back("CreateFileW");
    w.Progress();
    if (disposition != OPEN_EXISTING) w.Fault("CreateFileW: a device is opened OPEN_EXISTING");
    Device* device = nullptr;
    // Paths are compared without regard to case. A device that is not present is not found, just
    // like a path that matches nothing.
    for (auto& d : w.devices)
        if (path && Lower(d.path) == Lower(path) && w.Present(d)) device = &d;
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A share mode of 0 asks for the device alone. The open fails if this handle or one already
    // open on the device is exclusive, so a shared handle blocks a later exclusive one and the
    // other way round; shared handles can coexist.
    const bool exclusive = share == 0;
    for (auto& [h, o] : w.handles) {
        if (o.device == device && (exclusive || o.exclusive)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (exclusive && access != (GENERIC_READ | GENERIC_WRITE))
        w.Fault("CreateFileW: the exclusive handle reads and writes");
    World::Open o;
    o.device = device;
    o.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    o.exclusive = exclusive;
    const HANDLE h = w.NewHandle();
    w.handles[h] = o;
    ++w.openHandles;
    return h;
}

BOOL WINAPI CloseHandle_(HANDLE h) {
    Guard g(g_mu);
    World& w = W();
    w.calls.push_back("CloseHandle");
    // Events and device handles are closed through the same call. Events are tried first, and each
    // kind has its own counter, so a leak of either shows separately.
    if (w.events.erase(h)) {
        --w.openEvents;
        return TRUE;
    }
    auto it = w.handles.find(h);
    if (it == w.handles.end()) {
        w.Fault("CloseHandle: not a handle");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Requests are dropped together with their handle: they are never completed, and their events
    // are not signalled. The caller has to cancel or finish them first. The handle is closed in
    // either case.
    for (const auto& r : it->second.requests)
        if (!r.done) w.Fault("CloseHandle with a request in flight");
    w.handles.erase(it);
    --w.openHandles;
    return TRUE;
}

BOOLEAN WINAPI GetAttributes(HANDLE h, PHIDD_ATTRIBUTES attributes) {
    Guard g(g_mu);
    W().calls.push_back("HidD_GetAttributes");
    W().Progress();
    World::Open* o = Usable(h, "HidD_GetAttributes");
    if (!o) return FALSE;
    if (!attributes || attributes->Size != sizeof *attributes) {
        W().Fault("HidD_GetAttributes: Size is not the structure's");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    attributes->VendorID = o->device->vendorId;
    attributes->ProductID = o->device->productId;
    attributes->VersionNumber = 0x0100;
    return TRUE;
}

// The preparsed data is a heap copy of the device's capabilities behind an opaque pointer. GetCaps
// reads it and FreePreparsedData deletes it, so every successful call needs one matching free;
// preparsedHeld counts those outstanding. As a copy, it does not depend on the handle staying
// open.
BOOLEAN WINAPI GetPreparsedData(HANDLE h, PHIDP_PREPARSED_DATA* data) {
    Guard g(g_mu);
    W().calls.push_back("HidD_GetPreparsedData");
    World::Open* o = Usable(h, "HidD_GetPreparsedData");
    if (!o) return FALSE;
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(new HIDP_CAPS(o->device->caps));
    ++W().preparsedHeld;
    return TRUE;
}

NTSTATUS WINAPI GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
    Guard g(g_mu);
    W().calls.push_back("HidP_GetCaps");
    if (!data || W().preparsedHeld == 0) {
        W().Fault("HidP_GetCaps without preparsed data");
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    *caps = *reinterpret_cast<HIDP_CAPS*>(data);
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN WINAPI FreePreparsedData(PHIDP_PREPARSED_DATA data) {
    Guard g(g_mu);
    W().calls.push_back("HidD_FreePreparsedData");
    if (!data || W().preparsedHeld == 0) {
        W().Fault("HidD_FreePreparsedData: not held");
        return FALSE;
    }
    delete reinterpret_cast<HIDP_CAPS*>(data);
    --W().preparsedHeld;
    return TRUE;
}

BOOLEAN WINAPI SetNumInputBuffers(HANDLE h, ULONG count) {
    Guard g(g_mu);
    W().calls.push_back("HidD_SetNumInputBuffers");
    World::Open* o = Usable(h, "HidD_SetNumInputBuffers");
    if (!o) return FALSE;
    // Recorded before the range check, so the list also contains counts that are refused below.
    o->device->inputBuffers.push_back(count);
    if (count < 2 || count > 512) { // the class driver's bounds
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN WINAPI SetFeature(HANDLE h, PVOID report, ULONG length) {
    Guard g(g_mu);
    W().calls.push_back("HidD_SetFeature");
    W().Progress();
    World::Open* o = Usable(h, "HidD_SetFeature");
    if (!o) return FALSE;
    // The length must match the device's feature report exactly; a longer buffer is refused too.
    // Refused reports are neither recorded nor passed to the model.
    if (length != o->device->caps.FeatureReportByteLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* b = static_cast<const uint8_t*>(report);
    o->device->features.emplace_back(b, b + length);
    if (o->device->model) o->device->model->SetFeature(b, length, W().now);
    return TRUE;
}

BOOLEAN WINAPI GetSerialNumberString(HANDLE h, PVOID buffer, ULONG length) {
    Guard g(g_mu);
    W().calls.push_back("HidD_GetSerialNumberString");
    World::Open* o = Usable(h, "HidD_GetSerialNumberString");
    if (!o) return FALSE;
    const std::wstring& serial = o->device->serial;
    // An empty serial stands for a device that has none: the call fails, rather than returning an
    // empty text.
    if (serial.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // length is in bytes and has to cover the terminating null: a serial of 8 characters needs 18
    // bytes.
    if ((serial.size() + 1) * sizeof(wchar_t) > length) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, serial.c_str(), (serial.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

// ReadFile and WriteFile on the overlapped handle.
BOOL Start(HANDLE h, bool read, uint8_t* buf, DWORD len, LPDWORD count, LPOVERLAPPED ov) {
    // The callers hold the lock. The request is checked, queued and offered to Progress once; what
    // Progress made of it decides between success, an immediate error and ERROR_IO_PENDING.
    World& w = W();
    w.calls.push_back(read ? "ReadFile" : "WriteFile");
    w.Progress();
    World::Open* o = Usable(h, read ? "ReadFile" : "WriteFile");
    if (!o) return FALSE;
    if (!o->overlapped || !ov || !ov->hEvent || !w.events.count(ov->hEvent)) {
        w.Fault("an overlapped request without its handle's overlapped mode or event");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One read and one write may be in flight on a handle together, but not two of the same
    // direction. A finished request stays listed until GetOverlappedResult_ collects it, so using
    // its OVERLAPPED again before that is a Fault as well.
    for (const auto& r : o->requests) {
        if (!r.done && r.read == read) {
            w.Fault(read ? "ReadFile while a read is in flight" : "WriteFile while a write is in flight");
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (r.ov == ov) w.Fault("one OVERLAPPED for two requests");
    }
    const HIDP_CAPS& caps = o->device->caps;
    // A read buffer may be larger than the input report, but a write must have exactly the length
    // of the output report.
    if (read ? len < caps.InputReportByteLength : len != caps.OutputReportByteLength) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    w.events[ov->hEvent].signalled = false; // as the system does when a request starts
    World::Request r;
    r.read = read;
    r.ov = ov;
    r.buf = buf;
    r.len = len;
    // ~0u marks a write that never completes by itself. Otherwise, with now at 1000 and
    // writeTakesMs at 50, the write is due at 1050; with 0 it is due now and the Progress call
    // below completes it.
    if (!read) r.due = o->device->writeTakesMs == ~0u ? ~0u : w.now + o->device->writeTakesMs;
    // Has to be set before Progress runs, because Complete replaces it with the final status.
    ov->Internal = STATUS_PENDING;
    o->requests.push_back(r);
    w.Progress();
    o = FindOpen(h);
    World::Request& last = o->requests.back();
    // A request that succeeds at once stays queued, so that GetOverlappedResult_ can still find
    // it. One that fails at once is removed, since the caller was told of the failure here and has
    // nothing left to collect.
    if (last.done) { // completed at once
        if (count) *count = static_cast<DWORD>(ov->InternalHigh);
        if (ov->Internal != 0) {
            // Complete stores a Win32 error code in Internal, so it can go to SetLastError without
            // conversion.
            SetLastError(static_cast<DWORD>(ov->Internal));
            o->requests.pop_back();
            return FALSE;
        }
        return TRUE;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL WINAPI ReadFile_(HANDLE h, LPVOID buf, DWORD len, LPDWORD count, LPOVERLAPPED ov) {
    Guard g(g_mu);
    return Start(h, true, static_cast<uint8_t*>(buf), len, count, ov);
}

BOOL WINAPI WriteFile_(HANDLE h, LPCVOID buf, DWORD len, LPDWORD count, LPOVERLAPPED ov) {
    Guard g(g_mu);
    return Start(h, false, static_cast<uint8_t*>(const_cast<void*>(buf)), len, count, ov);
}

BOOL WINAPI GetOverlappedResult_(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    Guard g(g_mu);
    World& w = W();
    w.calls.push_back(wait ? "GetOverlappedResult(wait)" : "GetOverlappedResult");
    World::Open* o = FindOpen(h);
    // Sets both o and the returned request anew. Advance runs callbacks that may themselves call
    // these functions, as the lock is recursive, and a changed request list can leave earlier
    // pointers dangling.
    auto find = [&]() -> World::Request* {
        o = FindOpen(h);
        if (!o) return nullptr;
        for (auto& r : o->requests)
            if (r.ov == ov) return &r;
        return nullptr;
    };
    World::Request* r = find();
    if (!r) {
        w.Fault("GetOverlappedResult for no request");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    w.Progress();
    r = find();
    while (!r->done && wait) {
        const uint32_t next = w.NextEvent();
        if (next == ~0u) {
            w.Fault("GetOverlappedResult waits for a request that never completes");
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        w.Advance(next - w.now);
        r = find();
    }
    if (!r->done) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (count) *count = static_cast<DWORD>(ov->InternalHigh);
    const DWORD status = static_cast<DWORD>(ov->Internal);
    // Collecting a result ends the request: a second call with the same OVERLAPPED finds nothing
    // and is a Fault. The status was taken from the OVERLAPPED, so it remains usable after the
    // erase. Failed and cancelled requests are removed in the same way.
    o->requests.erase(o->requests.begin() + (r - o->requests.data()));
    if (status != 0) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI WaitForSingleObject_(HANDLE h, DWORD ms) {
    Guard g(g_mu);
    World& w = W();
    w.calls.push_back("WaitForSingleObject");
    auto it = w.events.find(h);
    if (it == w.events.end()) {
        w.Fault("WaitForSingleObject on no event");
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The deadline in simulated time: with now at 1000 and a wait of 50 it is 1050. INFINITE
    // becomes ~0u, the value NextEvent uses for nothing to come. The lock is held for the whole
    // wait, so calls of other threads are served only after it returns.
    const uint32_t until = ms == INFINITE ? ~0u : w.now + ms;
    for (;;) {
        // Completing what is due comes before the look at the event, and that before the deadline
        // check. A request due exactly at the deadline therefore counts as signalled, and a wait
        // of 0 ms still sees whatever is complete now.
        w.Progress();
        World::Event& e = w.events[h];
        if (e.signalled) {
            // An auto-reset event releases one wait and is then clear again; a manual one stays
            // signalled until ResetEvent_ or the start of a new request on it.
            if (!e.manual) e.signalled = false;
            return WAIT_OBJECT_0;
        }
        if (w.now >= until) return WAIT_TIMEOUT;
        // Jumps to the next event or to the deadline, whichever is earlier. From 1000 with a
        // deadline of 1050, an event at 1020 moves the clock by 20; without any event it moves by
        // 50 and the next turn times out. Only an infinite wait with nothing to come gives ~0u
        // here.
        const uint32_t next = std::min(w.NextEvent(), until);
        if (next == ~0u) {
            w.Fault("WaitForSingleObject waits forever");
            return WAIT_FAILED;
        }
        w.Advance(std::max<uint32_t>(next - w.now, 1));
    }
}

BOOL WINAPI CancelIo_(HANDLE h) {
    Guard g(g_mu);
    World& w = W();
    w.calls.push_back("CancelIo");
    w.Progress(); // what is due now completes before the cancel
    World::Open* o = FindOpen(h);
    if (!o) {
        w.Fault("CancelIo on a handle that is not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Cancels reads and writes alike, whichever thread started them. They stay queued with the
    // aborted status until GetOverlappedResult_ collects them. A cancelled write never reaches the
    // device, because Progress passes data on only when it completes a write.
    for (auto& r : o->requests)
        if (!r.done) {
            r.cancelled = true;
            w.Complete(r, ERROR_OPERATION_ABORTED, 0);
        }
    return TRUE;
}

HANDLE WINAPI CreateEventW_(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR) {
    Guard g(g_mu);
    W().calls.push_back("CreateEventW");
    const HANDLE h = W().NewHandle();
    W().events[h] = World::Event{manual != 0, initial != 0};
    ++W().openEvents;
    return h;
}

BOOL WINAPI ResetEvent_(HANDLE h) {
    Guard g(g_mu);
    W().calls.push_back("ResetEvent");
    auto it = W().events.find(h);
    if (it == W().events.end()) {
        W().Fault("ResetEvent on no event");
        return FALSE;
    }
    it->second.signalled = false;
    return TRUE;
}

BOOL WINAPI PurgeComm_(HANDLE h, DWORD) {
    Guard g(g_mu);
    W().calls.push_back("PurgeComm");
    if (!FindOpen(h)) W().Fault("PurgeComm on a handle that is not open");
    SetLastError(ERROR_INVALID_FUNCTION); // a HID collection is no serial port
    return FALSE;
}

BOOL WINAPI FlushFileBuffers_(HANDLE h) {
    Guard g(g_mu);
    // Only checks the handle and its device; writes in flight are left as they are.
    W().calls.push_back("FlushFileBuffers");
    return Usable(h, "FlushFileBuffers") != nullptr;
}

// Filled by position, so the order must follow the fields of HidApi. The compiler catches a swap
// only where signatures differ: CloseHandle_, CancelIo_, ResetEvent_ and FlushFileBuffers_ all
// take one handle and return BOOL, and could change places unnoticed.
const plat::win32::HidApi kScriptedApi = {
    GetHidGuid,
    GetClassDevs,
    EnumDeviceInterfaces,
    GetDeviceInterfaceDetail,
    DestroyDeviceInfoList,
    CreateFileW_,
    CloseHandle_,
    GetAttributes,
    GetPreparsedData,
    GetCaps,
    FreePreparsedData,
    SetNumInputBuffers,
    SetFeature,
    GetSerialNumberString,
    ReadFile_,
    WriteFile_,
    GetOverlappedResult_,
    WaitForSingleObject_,
    CancelIo_,
    CreateEventW_,
    ResetEvent_,
    PurgeComm_,
    FlushFileBuffers_,
};

} // namespace

// The report lengths are what Start and SetFeature check against: unless a test changes them,
// reads need a buffer of at least 64 bytes, and writes and feature reports exactly 64.
Device::Device() {
    caps.Usage = 2;
    caps.UsagePage = 0xFF45;
    caps.InputReportByteLength = 64;
    caps.OutputReportByteLength = 64;
    caps.FeatureReportByteLength = 64;
}

World::World() {
    // Set before the table is installed, because the functions dereference it without a check. The
    // destructor goes the other way round and restores the table first. The address is kept, so
    // the World must not be moved while in use.
    g_world = this;
    previous_ = plat::win32::SetHidApi(&kScriptedApi);
}

World::~World() {
    plat::win32::SetHidApi(previous_);
    g_world = nullptr;
}

Device& World::Add(Device device) {
    devices.push_back(std::move(device));
    return devices.back();
}

int World::Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

bool World::Present(Device& d) {
    // The removal time overrides everything else, and the device is already gone at that very
    // moment: with removedAt 500 it can be present at 499 but not at 500. After that a model, if
    // there is one, decides instead of the present flag.
    if (now >= d.removedAt) return false;
    if (d.model) return d.model->Online(now);
    return d.present;
}

// Fills in the OVERLAPPED before signalling the event, and leaves the request in its list for the
// caller to collect. If the event has been closed meanwhile, the request still completes, without
// a signal.
void World::Complete(Request& r, DWORD status, DWORD count) {
    r.done = true;
    r.ov->Internal = status;
    r.ov->InternalHigh = count;
    auto it = events.find(r.ov->hEvent);
    if (it != events.end()) it->second.signalled = true;
}

// Completes whatever is due at the current time without moving the clock, and returns whether any
// request was completed. Requests are only marked here, not removed, so the lists stay intact
// during the loops.
bool World::Progress() {
    bool any = false;
    for (auto& [h, o] : handles) {
        Device& d = *o.device;
        const bool present = Present(d);
        // A model's input reports wait in the class driver's buffer of the exclusive handle.
        if (present && d.model && o.exclusive) {
            std::vector<uint8_t> report;
            while (d.model->TakeInputReport(now, &report)) {
                d.reports.emplace_back(now, report);
                // The buffer holds the number of reports last asked for through
                // SetNumInputBuffers, or 32 if none was. When it overflows the oldest reports are
                // lost: with room for 32, the 33rd unread report pushes out the first.
                const size_t room = d.inputBuffers.empty() ? 32 : d.inputBuffers.back();
                while (d.reports.size() > room)
                    d.reports.pop_front();
            }
        }
        for (auto& r : o.requests) {
            if (r.done) continue;
            // A device that has gone fails its outstanding reads and writes at once, including
            // writes that would never complete by themselves.
            if (!present) {
                Complete(r, ERROR_DEVICE_NOT_CONNECTED, 0);
                any = true;
            } else if (r.read && !d.reports.empty() && d.reports.front().first <= now) {
                std::vector<uint8_t> report = std::move(d.reports.front().second);
                d.reports.pop_front();
                // A read consumes the whole report even if only part of it is delivered. With a
                // 64-byte report and buffer and shortReadBytes at 10, the caller gets 10 bytes and
                // the other 54 are gone; 0 means no shortening.
                size_t n = std::min<size_t>(r.len, report.size());
                if (d.shortReadBytes) n = std::min<size_t>(n, d.shortReadBytes);
                std::memcpy(r.buf, report.data(), n);
                Complete(r, 0, static_cast<DWORD>(n));
                any = true;
            } else if (!r.read && r.due <= now) {
                // The data is read from the caller's buffer only now, at completion, so the buffer
                // must stay valid and unchanged while the write is in flight. A model's answer to
                // it is picked up by a later Progress call.
                d.written.emplace_back(r.buf, r.buf + r.len);
                if (d.model) d.model->WriteOutputReport(r.buf, r.len, now);
                Complete(r, 0, r.len);
                any = true;
            }
        }
    }
    return any;
}

// Returns the earliest time at which something may happen, or ~0u for nothing. Things already due
// are reported as now + 1, so the result always lies after now: at 1000, a report queued for 990
// gives 1001.
uint32_t World::NextEvent() {
    uint32_t next = ~0u;
    for (auto& d : devices) {
        if (d.removedAt > now) next = std::min(next, d.removedAt);
        if (!d.reports.empty()) next = std::min(next, std::max(d.reports.front().first, now + 1));
        if (d.model)
            if (auto t = d.model->NextEventTime(now)) next = std::min(next, std::max(*t, now + 1));
    }
    // Reads have no time of their own; they wait for a report or a removal, both covered above.
    // Writes that never complete are left out, so they cannot hide that nothing is to come.
    for (auto& [h, o] : handles)
        for (auto& r : o.requests)
            if (!r.done && !r.read && r.due != ~0u) next = std::min(next, std::max(r.due, now + 1));
    return next;
}

// Moves the clock and runs the callbacks, but completes no request itself; WaitForSingleObject_
// calls Progress on its next turn. Presence is noted beforehand so that onRemoval runs once for
// each device that was there and now is not.
void World::Advance(uint32_t ms) {
    std::vector<bool> before;
    for (auto& d : devices)
        before.push_back(Present(d));
    now += ms;
    // Runs after the clock has moved and before presence is compared, so a device the callback
    // takes away is also announced through onRemoval.
    if (onAdvance) onAdvance(ms);
    size_t i = 0;
    for (auto& d : devices)
        if (before[i++] && !Present(d) && onRemoval) onRemoval();
}

} // namespace scripted
