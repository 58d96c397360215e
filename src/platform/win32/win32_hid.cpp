// HID devices through SetupAPI, hid.dll and overlapped file I/O, every system call through the
// table of win32_hid_api.h. Each exclusive handle has its own read
// and write events (manual reset, created signalled); a read or write waits on its event for
// at most the caller's time-out, and a cancelled request is waited out before the call
// returns, so the system never writes into a buffer the caller has let go.
#include "platform/lasting.h"
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32_hid_api.h"

namespace plat {
namespace win32 {

namespace {

const HidApi kSystemHidApi = {
    ::HidD_GetHidGuid,
    ::SetupDiGetClassDevsW,
    ::SetupDiEnumDeviceInterfaces,
    ::SetupDiGetDeviceInterfaceDetailW,
    ::SetupDiDestroyDeviceInfoList,
    ::CreateFileW,
    ::CloseHandle,
    ::HidD_GetAttributes,
    ::HidD_GetPreparsedData,
    ::HidP_GetCaps,
    ::HidD_FreePreparsedData,
    ::HidD_SetNumInputBuffers,
    ::HidD_SetFeature,
    ::HidD_GetSerialNumberString,
    ::ReadFile,
    ::WriteFile,
    ::GetOverlappedResult,
    ::WaitForSingleObject,
    ::CancelIo,
    ::CreateEventW,
    ::ResetEvent,
    ::PurgeComm,
    ::FlushFileBuffers,
};

std::atomic<const HidApi*> g_api{&kSystemHidApi};

const HidApi& Api() {
    return *g_api.load(std::memory_order_acquire);
}

struct HidEvents {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ~HidEvents() {
        if (read) Api().CloseHandle(read);
        if (write) Api().CloseHandle(write);
    }
};

// Maps an exclusive device handle to its events; shared handles are not entered, so HidRead and
// HidWrite refuse them. Find copies the pointer out under the lock and the waiting is done without
// it, so a slow device does not hold up the others.
class HidTable {
  public:
    void Add(HANDLE h, std::shared_ptr<HidEvents> events) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_[h] = std::move(events);
    }
    std::shared_ptr<HidEvents> Find(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(h);
        return it == devices_.end() ? nullptr : it->second;
    }
    void Remove(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(h);
    }

  private:
    std::mutex mutex_;
    std::unordered_map<HANDLE, std::shared_ptr<HidEvents>> devices_;
};

HidTable& Devices() {
    return Lasting<HidTable>();
}

HANDLE NewEvent() {
    // Manual reset, initially signalled; ReadFile and WriteFile reset it when they start.
    return Api().CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

// Waits out a request that was cancelled or failed to complete in time. True when it
// completed with data after all.
bool Settle(HANDLE h, OVERLAPPED* ov, DWORD* count) {
    Api().CancelIo(h);
    return Api().GetOverlappedResult(h, ov, count, TRUE) != 0;
}

} // namespace

const HidApi& SystemHidApi() {
    return kSystemHidApi;
}

const HidApi* SetHidApi(const HidApi* api) {
    return g_api.exchange(api ? api : &kSystemHidApi, std::memory_order_acq_rel);
}

std::vector<std::wstring> HidInterfacePaths() {
    std::vector<std::wstring> paths;
    const HidApi& api = Api();
    GUID guid;
    api.GetHidGuid(&guid);
    const HDEVINFO set = api.GetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; api.EnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
        // The first call tells the size of the detail (and fails, with ERROR_INSUFFICIENT_BUFFER).
        DWORD size = 0;
        api.GetDeviceInterfaceDetail(set, &iface, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!api.GetDeviceInterfaceDetail(set, &iface, detail, size, nullptr, nullptr)) continue;
        const size_t chars =
            (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
        paths.emplace_back(detail->DevicePath, wcsnlen(detail->DevicePath, chars));
    }
    api.DestroyDeviceInfoList(set);
    return paths;
}

Handle Win32Platform::HidOpen(const wchar_t* path, bool exclusive) {
    if (!path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return kInvalidHandle;
    }
    if (!exclusive) {
        HANDLE h = Api().CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        return h == INVALID_HANDLE_VALUE ? kInvalidHandle : FromHandle(h);
    }
    HANDLE h = Api().CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kInvalidHandle;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    try {
        auto events = std::make_shared<HidEvents>();
        events->read = NewEvent();
        events->write = NewEvent();
        if (events->read && events->write) {
            Devices().Add(h, std::move(events));
            return FromHandle(h);
        }
        error = GetLastError();
    } catch (...) {
    }
    Api().CloseHandle(h);
    SetLastError(error);
    return kInvalidHandle;
}

bool Win32Platform::HidGetAttributes(Handle h, uint16_t* vendorId, uint16_t* productId) {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    static_assert(sizeof(HIDD_ATTRIBUTES) == 12, "HIDD_ATTRIBUTES layout");
    if (!Api().GetAttributes(ToHandle(h), &attributes)) return false;
    if (vendorId) *vendorId = attributes.VendorID;
    if (productId) *productId = attributes.ProductID;
    return true;
}

bool Win32Platform::HidGetSerial(Handle h, std::wstring* serial) {
    // The string is at most 126 characters; a device without one fails the call, which tells
    // nothing either way.
    wchar_t text[128] = {};
    if (!Api().GetSerialNumberString(ToHandle(h), text, sizeof text - sizeof text[0])) return false;
    if (serial) *serial = std::wstring(text, wcsnlen(text, 127));
    return true;
}

bool Win32Platform::HidGetCaps(Handle h, HidCaps* caps) {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!Api().GetPreparsedData(ToHandle(h), &preparsed)) return false;
    HIDP_CAPS c{};
    const NTSTATUS status = Api().GetCaps(preparsed, &c);
    Api().FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    if (caps) {
        caps->Usage = c.Usage;
        caps->UsagePage = c.UsagePage;
        caps->InputReportByteLength = c.InputReportByteLength;
        caps->OutputReportByteLength = c.OutputReportByteLength;
        caps->FeatureReportByteLength = c.FeatureReportByteLength;
    }
    return true;
}

bool Win32Platform::HidSetNumInputBuffers(Handle h, uint32_t count) {
    return Api().SetNumInputBuffers(ToHandle(h), count) != 0;
}

WaitResult Win32Platform::HidRead(Handle h, void* buf, uint32_t len, uint32_t timeoutMs) {
    HANDLE device = ToHandle(h);
    auto events = Devices().Find(device);
    if (!events) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WaitResult::Failed;
    }
    if (!buf || len == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WaitResult::Failed;
    }
    OVERLAPPED ov{};
    ov.hEvent = events->read;
    DWORD count = 0;
    WaitResult result = WaitResult::Failed;
    if (!Api().ReadFile(device, buf, len, &count, &ov) && GetLastError() != ERROR_IO_PENDING) {
        // Refused at once (the device has gone): nothing to wait for.
    } else {
        switch (Api().WaitForSingleObject(events->read, timeoutMs)) {
        case WAIT_OBJECT_0:
            result = Api().GetOverlappedResult(device, &ov, &count, FALSE) ? WaitResult::Signalled
                                                                           : WaitResult::Failed;
            break;
        case WAIT_TIMEOUT:
            // A report that completes while the request is being cancelled is kept.
            if (Settle(device, &ov, &count)) {
                result = WaitResult::Signalled;
            } else {
                result = WaitResult::Timeout;
                SetLastError(ERROR_TIMEOUT);
            }
            break;
        default: {
            const DWORD error = GetLastError();
            Settle(device, &ov, &count);
            SetLastError(error);
            break;
        }
        }
    }
    // A report shorter than asked for leaves zeros after it, not what the buffer held before.
    if (result == WaitResult::Signalled && count < len)
        std::memset(static_cast<uint8_t*>(buf) + count, 0, len - count);
    const DWORD error = GetLastError();
    Api().ResetEvent(events->read);
    SetLastError(error);
    return result;
}

WaitResult Win32Platform::HidWrite(Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                                   uint32_t* written) {
    if (written) *written = 0;
    HANDLE device = ToHandle(h);
    auto events = Devices().Find(device);
    if (!events) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WaitResult::Failed;
    }
    if (!buf || len == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WaitResult::Failed;
    }
    OVERLAPPED ov{};
    ov.hEvent = events->write;
    DWORD count = 0;
    WaitResult result = WaitResult::Failed;
    if (!Api().WriteFile(device, buf, len, &count, &ov) && GetLastError() != ERROR_IO_PENDING) {
        // Refused at once.
    } else {
        switch (Api().WaitForSingleObject(events->write, timeoutMs)) {
        case WAIT_OBJECT_0:
            if (Api().GetOverlappedResult(device, &ov, &count, FALSE)) {
                result = WaitResult::Signalled;
                if (written) *written = count;
            }
            break;
        case WAIT_TIMEOUT:
            if (Settle(device, &ov, &count)) {
                result = WaitResult::Signalled;
                if (written) *written = count;
            } else {
                result = WaitResult::Timeout;
                SetLastError(ERROR_TIMEOUT);
            }
            break;
        default: {
            const DWORD error = GetLastError();
            Settle(device, &ov, &count);
            SetLastError(error);
            break;
        }
        }
    }
    const DWORD error = GetLastError();
    Api().ResetEvent(events->write);
    SetLastError(error);
    return result;
}

bool Win32Platform::HidSetFeature(Handle h, const void* buf, uint32_t len) {
    if (!buf || len == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // HidD_SetFeature takes a writable buffer.
    std::vector<uint8_t> report;
    try {
        report.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return Api().SetFeature(ToHandle(h), report.data(), len) != 0;
}

bool Win32Platform::HidPurge(Handle h, uint32_t flags) {
    return Api().PurgeComm(ToHandle(h), flags) != 0;
}

bool Win32Platform::HidFlush(Handle h) {
    return Api().FlushFileBuffers(ToHandle(h)) != 0;
}

void Win32Platform::HidClose(Handle h) {
    HANDLE device = ToHandle(h);
    if (device == INVALID_HANDLE_VALUE || device == nullptr) return;
    Devices().Remove(device);
    Api().CloseHandle(device);
}

} // namespace win32
} // namespace plat
