// HID removal notifications: a hidden window of the monitor thread, registered for the HID
// device interface class. Its procedure counts completed removals; Pump dispatches the
// thread's messages and hands the count over.
#include "platform/lasting.h"
#include <mutex>
#include <string>

#include "platform/win32/win32_platform.h"

#include <dbt.h>

namespace plat {
namespace win32 {

namespace {

// The HID device interface class.
const GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

constexpr UINT kClassStyle = CS_VREDRAW | CS_HREDRAW | CS_OWNDC;     // 0x23
constexpr DWORD kWindowExStyle = WS_EX_APPWINDOW | WS_EX_CLIENTEDGE; // 0x00040200
// Without WS_VISIBLE, and with no ShowWindow call, the window stays hidden.
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;                  // 0x00CF0000

static_assert(kClassStyle == 0x23 && kWindowExStyle == 0x00040200 && kWindowStyle == 0x00CF0000,
              "window class and styles");

// Window classes are process-wide: with several tools monitoring at once, one's check,
// unregistration and registration of a class must not interleave with another's.
std::mutex& ClassMutex() {
    return Lasting<std::mutex>(); // outlives every monitor
}
static_assert(sizeof(void*) != 4 || sizeof(WNDCLASSEXW) == 48, "WNDCLASSEXW layout");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "notification filter layout");

// Owns the window and its notification. Windows ties a window to the thread that created it, so
// Open, Pump, Close and the destructor must run on one thread; the procedure runs there too, which
// is why removals_ needs no lock.
class WindowRemovalWatcher final : public HidRemovalWatcher {
  public:
    WindowRemovalWatcher(const wchar_t* className, HINSTANCE instance)
        : className_(className), instance_(instance) {}

    ~WindowRemovalWatcher() override {
        // Ended early: the window and the notification go, the class stays for the next monitor.
        if (notify_) UnregisterDeviceNotification(notify_);
        if (window_) DestroyWindow(window_);
    }

    bool Open(MonitorStage* failed) {
        // Passes this for WM_CREATE to store. The window keeps that raw pointer, so the object
        // must not move and must outlive the window. On failure, whatever was created is left to
        // the destructor.
        window_ = CreateWindowExW(kWindowExStyle, className_.c_str(), L"DLLHIDMonitor", kWindowStyle,
                                  CW_USEDEFAULT, 0, 640, 480, nullptr, nullptr, instance_, this);
        if (!window_) {
            *failed = MonitorStage::CreateWindow;
            return false;
        }
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_reserved = 0;
        filter.dbcc_classguid = kHidInterfaceClass;
        notify_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!notify_) {
            *failed = MonitorStage::RegisterNotification;
            return false;
        }
        return true;
    }

    int Pump(uint32_t timeoutMs) override {
        MSG msg;
        bool any = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            any = true;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // A sent message is handled inside PeekMessageW without being returned, so a removal can
        // be counted while any is still false; testing removals_ too avoids sleeping on it. The
        // sleep is a plain one: a removal arriving during it is reported by the next call.
        if (!any && removals_ == 0) ::Sleep(timeoutMs);
        const int removals = removals_;
        removals_ = 0;
        return removals;
    }

    // A failure to unregister the notification ends the call and leaves the window to the
    // destructor. A failed DestroyWindow is told through destroyedWindow and does not stop the
    // rest. The caller must not hold ClassMutex, which is locked here.
    MonitorStage Close(bool* destroyedWindow) override {
        if (destroyedWindow) *destroyedWindow = false;
        if (notify_) {
            if (!UnregisterDeviceNotification(notify_)) return MonitorStage::UnregisterNotification;
            notify_ = nullptr;
        }
        if (window_) {
            const bool destroyed = DestroyWindow(window_) != 0;
            if (destroyed) window_ = nullptr;
            if (destroyedWindow) *destroyedWindow = destroyed;
        }
        std::lock_guard<std::mutex> lock(ClassMutex());
        // Windows refuses this while a window of the class exists, so with another monitor still
        // open the result is UnregisterClass although this window is gone.
        if (!UnregisterClassW(className_.c_str(), instance_)) return MonitorStage::UnregisterClass;
        return MonitorStage::Ok;
    }

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case WM_CREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            if (create && create->lpCreateParams)
                SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_DEVICECHANGE:
            if (wParam == DBT_DEVICEREMOVECOMPLETE) {
                auto* self =
                    reinterpret_cast<WindowRemovalWatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
                // The pointer is null until WM_CREATE has stored it. Only the event code is
                // counted, not which device left.
                if (self) ++self->removals_;
            }
            return TRUE;
        default:
            break;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

  private:
    std::wstring className_;
    HINSTANCE instance_;
    HWND window_ = nullptr;
    HDEVNOTIFY notify_ = nullptr;
    int removals_ = 0;
};

// Registers the class unless the host process's module has it already. A class left behind
// by an earlier load of this library points at code that may be gone: it is registered anew.
bool EnsureClass(const wchar_t* className, HINSTANCE module, WNDCLASSEXW* wc) {
    *wc = WNDCLASSEXW{};
    wc->cbSize = sizeof *wc;
    if (GetClassInfoExW(module, className, wc)) {
        if (wc->lpfnWndProc == &WindowRemovalWatcher::WindowProc || !UnregisterClassW(className, module))
            return true;
    }
    *wc = WNDCLASSEXW{};
    wc->cbSize = sizeof *wc;
    wc->style = kClassStyle;
    wc->lpfnWndProc = &WindowRemovalWatcher::WindowProc;
    wc->cbClsExtra = 0;
    wc->cbWndExtra = 0;
    wc->hInstance = module;
    wc->hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc->hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour stands for a brush as its index plus one: COLOR_WINDOW is 5, so 6 is stored.
    // The added one keeps index 0 from reading as no brush.
    wc->hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc->lpszMenuName = nullptr;
    wc->lpszClassName = className;
    wc->hIconSm = LoadIconW(nullptr, IDI_APPLICATION);
    return RegisterClassExW(wc) != 0;
}

} // namespace

std::unique_ptr<HidRemovalWatcher> Win32Platform::WatchHidRemovals(const wchar_t* className,
                                                                   MonitorStage* failed) {
    MonitorStage stage = MonitorStage::Ok;
    // A local takes the stage when the caller passes none, so the code below and Open can write
    // through the pointer untested.
    if (!failed) failed = &stage;
    *failed = MonitorStage::Ok;
    // Null names the executable's module, even when this code runs in a DLL, so the class is
    // looked up and registered under the host.
    const HINSTANCE module = GetModuleHandleW(nullptr);
    // Held through Open, so that another monitor's Close cannot unregister the class between
    // EnsureClass and the window's creation. The watcher's destructor does not take this mutex, so
    // the reset below cannot deadlock.
    std::lock_guard<std::mutex> lock(ClassMutex());
    WNDCLASSEXW wc;
    if (!EnsureClass(className ? className : L"", module, &wc)) {
        *failed = MonitorStage::RegisterClass;
        return nullptr;
    }
    if (!wc.hInstance) {
        *failed = MonitorStage::ClassInstance;
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::unique_ptr<WindowRemovalWatcher> watcher;
    try {
        watcher.reset(new WindowRemovalWatcher(className ? className : L"", wc.hInstance));
    } catch (...) {
        *failed = MonitorStage::CreateWindow;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!watcher->Open(failed)) {
        // Destroying the watcher makes system calls that may overwrite the error.
        const DWORD error = GetLastError();
        watcher.reset(); // takes the window down again
        SetLastError(error);
        return nullptr;
    }
    return watcher;
}

} // namespace win32
} // namespace plat
