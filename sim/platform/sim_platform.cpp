/*
 * Simulates the platform layer in memory: serial ports, HID devices, removal watchers, threads and
 * message boxes run against scanner models and a virtual clock. An attached device is found by its
 * current name, an open call makes a handle record for it, and later calls look that record up by
 * number. ProcessDevices moves due bytes and reports from the devices into the open handles, so
 * most I/O calls run it before they look at a queue. Shared state is guarded by mu_, which waits
 * release, while the last error is kept per thread. Fault options make chosen calls fail, and
 * histories record calls for later inspection.
 */
#include "platform/sim_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace sim {

namespace {

// Held per thread, so a failure on a monitor thread does not overwrite the code another thread is
// about to read. A successful call does not reset it, so it has meaning only straight after a
// failure.
thread_local uint32_t tl_error = 0;
thread_local std::string tl_reason;

// Upper bound for the unread bytes of one serial handle, 1,048,576. A batch that would pass it is
// dropped whole, not cut to fit.
constexpr size_t kRxLimit = 1u << 20;

// Compares ticks by signed difference so the order survives the 32-bit wrap. With a = 0xFFFFFFF0
// and b = 0x10 the difference is 0xFFFFFFE0, which is -32, so a counts as earlier. This holds
// while the two ticks are less than 2^31 ms apart.
bool Before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

// The failure knobs' native reason goes with their code; the sim's other failures have none.
void SetError(uint32_t e, const std::string& reason = std::string()) {
    // Both values are written together; the default empty reason clears the one left by an earlier
    // failure, so a code is not paired with a stale text.
    tl_error = e;
    tl_reason = reason;
}

// The line settings a port's DCB puts on the wire.
LineSettings LineOf(const FlashDcb& dcb) {
    return LineSettings{dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits};
}

} // namespace

// Lives from AttachSerial on, across opens, closes and device reboots. The line settings sit here
// and not in the handle, so they survive a close and reopen of the same device instance.
struct SimPlatform::SerialPort {
    std::wstring attachName;
    // Not owned: the caller's scanner has to outlive its use by this platform.
    SerialScanner* dev = nullptr;
    SerialOptions opt;
    std::vector<SerialCall> history;
    FlashDcb dcb{};
    // Device generation the dcb belongs to; when it differs at the next open of a USB port, the
    // dcb is reset to the initial one.
    uint32_t dcbGeneration = 0;
    // The one handle that receives this port's bytes. A second open is refused while it is set,
    // even if the device has rebooted since.
    plat::Handle open = plat::kInvalidHandle;
    bool lastOnline = true;
    // Counts bytes taken from the device that reached no handle, because none was open, it was
    // stale or its buffer was full.
    size_t lostBytes = 0;
};

// State that ends with SerialClose: received bytes, event mask and time-outs start afresh on the
// next open.
struct SimPlatform::SerialHandle {
    SerialPort* port = nullptr;
    // Device generation at open time. A USB handle whose number no longer matches belongs to an
    // instance that is gone and stays unusable, even when the device is back online.
    uint32_t generation = 0;
    std::deque<uint8_t> rx;
    uint32_t mask = 0;
    // Latched by ProcessDevices when the device goes on or off line while the mask asks for DSR;
    // cleared when a wait reports it or a new mask is set.
    bool dsrEvent = false;
    FlashCommTimeouts timeouts{};
};

// Lives from AttachHid on. Several handles may point to it, but input reports go to the exclusive
// one alone.
struct SimPlatform::HidDevice {
    std::wstring attachName;
    HidScanner* dev = nullptr;
    HidOptions opt;
    std::vector<HidCall> history;
    plat::Handle exclusive = plat::kInvalidHandle;
    bool lastOnline = true;
    size_t lostReports = 0;
};

// A probe handle, opened without exclusive, can query attributes and caps, but HidRead and
// HidWrite refuse it.
struct SimPlatform::HidHandle {
    HidDevice* dev = nullptr;
    uint32_t generation = 0;
    bool exclusive = false;
    uint32_t numBuffers = 32;
    std::deque<std::vector<uint8_t>> queue;
};

// Shared by the running thread, the thread table and the watchers it opened, so NotifyRemoval can
// still see that the thread ended after JoinThread has dropped the table entry.
struct SimPlatform::ThreadRec {
    bool done = false;
};

namespace {
thread_local std::shared_ptr<void> tl_thread; // the ThreadRec of a StartThread thread
}

// The three counters only grow and keep handled <= delivered <= posted. With one removal posted,
// the first Pump returns 1 and leaves handled at 0; the next Pump raises handled to 1, which shows
// that the caller has finished acting on it.
struct SimPlatform::Watcher {
    std::wstring className;
    std::shared_ptr<ThreadRec> owner; // the thread that watches (null: not a StartThread thread)
    uint64_t posted = 0;              // removals posted to it
    uint64_t delivered = 0;           // removals Pump has returned
    uint64_t handled = 0;             // removals whose Pump call was followed by another (or Close)
    bool closed = false;
};

// Owns the Watcher, while the platform's list holds a bare pointer to it. The proxy uses the
// platform's mutex in its destructor, so it has to go before the platform does.
class SimPlatform::WatcherProxy : public plat::HidRemovalWatcher {
  public:
    WatcherProxy(SimPlatform* sim, std::unique_ptr<Watcher> w) : sim_(sim), w_(std::move(w)) {}
    ~WatcherProxy() override {
        // The bare pointer leaves the list under the lock before w_ is freed. Waking the waiters
        // lets NotifyRemoval notice that this watcher no longer exists.
        std::lock_guard<std::mutex> lk(sim_->mu_);
        auto& v = sim_->watchers_;
        v.erase(std::remove(v.begin(), v.end(), w_.get()), v.end());
        sim_->cv_.notify_all();
    }

    int Pump(uint32_t timeoutMs) override {
        Lock lk(sim_->mu_);
        // Entering Pump again is the proof that the removals returned last time were dealt with,
        // so handled is raised before new ones are collected and a waiting NotifyRemoval is woken.
        w_->handled = w_->delivered;
        sim_->cv_.notify_all();
        if (w_->posted == w_->delivered && timeoutMs > 0) {
            // Waits in real time, not on the virtual clock, and for 2 ms at most: a timeoutMs of
            // 500 still returns 0 after about 2 ms. Callers have to pump in a loop.
            auto wait = std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 2));
            sim_->cv_.wait_for(lk, wait, [&] { return w_->posted != w_->delivered; });
        }
        // Several removals posted between two calls are returned as one count: with posted 5 and
        // delivered 2 the result is 3.
        uint64_t n = w_->posted - w_->delivered;
        w_->delivered = w_->posted;
        return static_cast<int>(n);
    }

    plat::MonitorStage Close(bool* destroyedWindow) override {
        Lock lk(sim_->mu_);
        const WatcherFaults& f = sim_->watcherFaults;
        if (destroyedWindow) *destroyedWindow = false;
        // Set before the fault checks, so even a failing Close stops further removals from being
        // posted here and lets waiting threads re-check.
        w_->closed = true;
        sim_->cv_.notify_all();
        if (f.failClose == plat::MonitorStage::UnregisterNotification) {
            SetError(f.errorCode, f.failReason);
            return f.failClose;
        }
        // The stages run in order: notification, window, class. A failure at the first returns
        // with the window still there; a failure at either later stage leaves the class name
        // registered, so the next watcher of that name reuses it.
        bool destroyed = f.failClose != plat::MonitorStage::DestroyWindow;
        if (destroyedWindow) *destroyedWindow = destroyed;
        if (!destroyed || f.failClose == plat::MonitorStage::UnregisterClass) {
            SetError(f.errorCode, f.failReason);
            return plat::MonitorStage::UnregisterClass; // a class with a window cannot go
        }
        sim_->classes_.erase(w_->className);
        return plat::MonitorStage::Ok;
    }

  private:
    SimPlatform* sim_;
    std::unique_ptr<Watcher> w_;
};

// ---------------------------------------------------------------- construction, world

SimPlatform::SimPlatform(uint32_t startTick)
    : clock_(startTick, plat::LocalTime{2024, 3, 5, 2, 6, 7, 8, 0}, 4242) {
    clock_.Drive(this);
}

SimPlatform::~SimPlatform() {
    std::map<plat::Handle, std::pair<std::unique_ptr<std::thread>, std::shared_ptr<ThreadRec>>> threads;
    {
        // The table is emptied under the lock but joined outside it, because a thread takes mu_ to
        // mark itself done and would otherwise deadlock with this destructor. The join has no time
        // limit, so the threads must be able to end by themselves.
        std::lock_guard<std::mutex> lk(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.second.first->joinable()) t.second.first->join();
    // Closed after the joins, so a thread still writing to the console does not lose its stream.
    if (console_) std::fclose(console_);
}

void SimPlatform::AttachSerial(const std::wstring& name, SerialScanner& device, SerialOptions options) {
    std::lock_guard<std::mutex> lk(mu_);
    auto p = std::make_unique<SerialPort>();
    p->attachName = name;
    p->dev = &device;
    p->opt = std::move(options);
    p->dcb = p->opt.initialDcb;
    // Recording the present generation and online state means that attaching a device which has
    // already rebooted or is offline is not taken for a change.
    p->dcbGeneration = device.Generation();
    p->lastOnline = device.Online(clock_.Tick());
    serial_.push_back(std::move(p));
}

void SimPlatform::AttachHid(const std::wstring& path, HidScanner& device, HidOptions options) {
    std::lock_guard<std::mutex> lk(mu_);
    auto d = std::make_unique<HidDevice>();
    d->attachName = path;
    d->dev = &device;
    d->opt = std::move(options);
    // Copied once here; a later change of the caps through HidOptionsOf does not reach the device.
    device.inputReportLength = d->opt.caps.InputReportByteLength;
    d->lastOnline = device.Online(clock_.Tick());
    hid_.push_back(std::move(d));
}

// Gives the name a device has after its generation-th reboot. Listed names come first; otherwise
// the trailing number grows by the generation. With base COM5 and names {COM9}, generation 1 gives
// COM9 and generation 2 gives COM7. A base without digits gets a suffix, such as Scanner-2.
std::wstring SimPlatform::NameOf(const std::wstring& base, const std::vector<std::wstring>& names,
                                 uint32_t generation) const {
    if (generation == 0) return base;
    if (generation - 1 < names.size()) return names[generation - 1];
    size_t digits = base.size();
    while (digits > 0 && base[digits - 1] >= L'0' && base[digits - 1] <= L'9')
        --digits;
    // At most nine digits are parsed, so 999999999 is the largest number and stoul cannot overflow
    // even a 32-bit unsigned long.
    if (digits == base.size() || base.size() - digits > 9) return base + L"-" + std::to_wstring(generation);
    unsigned long number = std::stoul(base.substr(digits));
    return base.substr(0, digits) + std::to_wstring(number + generation);
}

// Maps the name used at attach time to the one an open call would accept now. Empty means the
// device is offline or the name is unknown. The generation rule must stay the same as in
// SerialOpen and HidOpen, or the returned name would not open.
std::wstring SimPlatform::CurrentPortName(const std::wstring& attachedName) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : serial_) {
        if (p->attachName != attachedName) continue;
        if (!SerialPresent(*p)) return std::wstring();
        // A hardware COM port belongs to the computer, not to the device, so it keeps its name and
        // stays present through a reboot.
        if (p->opt.kind == SerialKind::Rs232) return p->attachName;
        uint32_t g = p->dev->Model().Config().faults.newNameAfterReboot ? p->dev->Generation() : 0;
        return NameOf(p->attachName, p->opt.namesAfterReboot, g);
    }
    for (auto& d : hid_) {
        if (d->attachName != attachedName) continue;
        if (!d->dev->Online(clock_.Tick())) return std::wstring();
        uint32_t g = d->dev->Model().Config().faults.newNameAfterReboot ? d->dev->Generation() : 0;
        return NameOf(d->attachName, d->opt.pathsAfterReboot, g);
    }
    return std::wstring();
}

// The reference stays valid when more ports are attached, since ports are held by pointer, but it
// is used after the lock is released. Change options while no other thread is calling into the
// port.
SerialOptions& SimPlatform::SerialOptionsOf(const std::wstring& attachedName) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : serial_)
        if (p->attachName == attachedName) return p->opt;
    std::abort(); // a test asked for a port it never attached
}

HidOptions& SimPlatform::HidOptionsOf(const std::wstring& attachedName) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& d : hid_)
        if (d->attachName == attachedName) return d->opt;
    std::abort();
}

std::vector<SerialCall> SimPlatform::SerialHistory(const std::wstring& attachedName) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : serial_)
        if (p->attachName == attachedName) return p->history;
    return {};
}

std::vector<HidCall> SimPlatform::HidHistory(const std::wstring& attachedName) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& d : hid_)
        if (d->attachName == attachedName) return d->history;
    return {};
}

// Counts handles until they are closed, including those whose device has left or rebooted, which
// makes a missed close visible.
int SimPlatform::OpenHandles(const std::wstring& attachedName) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (auto& h : serialHandles_)
        if (h.second->port->attachName == attachedName) ++n;
    for (auto& h : hidHandles_)
        if (h.second->dev->attachName == attachedName) ++n;
    return n;
}

// One counter serves serial, HID and thread handles, so a closed handle's number does not come
// back for another object and a stale handle is simply not found. Call it with mu_ held.
plat::Handle SimPlatform::NewHandle() {
    return nextHandle_++;
}

// ---------------------------------------------------------------- the clock and the devices

bool SimPlatform::SerialPresent(SerialPort& p) {
    return p.opt.kind == SerialKind::Rs232 || p.dev->Online(clock_.Tick());
}

// Brings handles up to date with the devices at the current tick. It needs mu_ held through lk,
// and it can release it at the end while watchers react, so a handle pointer fetched before the
// call may be gone after it.
void SimPlatform::ProcessDevices(Lock& lk) {
    int removals = 0;
    for (auto& p : serial_) {
        bool online = p->dev->Online(clock_.Tick());
        SerialHandle* sh = p->open != plat::kInvalidHandle ? FindSerial(p->open) : nullptr;
        if (online != p->lastOnline) {
            // Either direction counts, leaving or returning. The event is latched, so a wait that
            // starts later still sees it.
            if (sh && (sh->mask & plat::kEvDsr)) sh->dsrEvent = true;
            p->lastOnline = online;
        }
        std::vector<uint8_t> bytes;
        // Due bytes are taken even when no handle is open, so they do not pile up and surface in a
        // later open.
        p->dev->TakeDue(clock_.Tick(), &bytes, LineOf(p->dcb));
        // What the device sent before it left still reaches the handle of that device instance.
        bool live = sh && (p->opt.kind == SerialKind::Rs232 || sh->generation == p->dev->Generation());
        // A full buffer rejects the complete batch: with 1,048,570 bytes waiting, a batch of 10 is
        // lost entirely, not cut to 6.
        if (live && sh->rx.size() + bytes.size() <= kRxLimit)
            sh->rx.insert(sh->rx.end(), bytes.begin(), bytes.end());
        else
            p->lostBytes += bytes.size(); // nobody listening: the bytes are gone
    }
    for (auto& d : hid_) {
        bool online = d->dev->Online(clock_.Tick());
        // Only the change from online to offline counts as a removal; a return passes silently.
        if (d->lastOnline && !online) ++removals;
        d->lastOnline = online;
        HidHandle* hh = d->exclusive != plat::kInvalidHandle ? FindHid(d->exclusive) : nullptr;
        std::vector<uint8_t> rep;
        while (d->dev->TakeInputReport(clock_.Tick(), &rep)) {
            // Reports from a new device instance do not reach a handle opened on the old one; they
            // count as lost.
            if (hh && hh->generation == d->dev->Generation()) {
                hh->queue.push_back(std::move(rep));
                // The newest reports win: with 32 buffers, the 33rd report pushes out the first.
                // The lower bound of 1 keeps the latest report even when numBuffers is 0.
                while (hh->queue.size() > std::max<uint32_t>(hh->numBuffers, 1)) {
                    hh->queue.pop_front(); // the driver's ring drops the oldest
                    ++d->lostReports;
                }
            } else {
                ++d->lostReports;
            }
        }
    }
    // Sent after both loops because NotifyRemoval may release the lock, which would let other
    // threads alter the lists while they are being walked.
    for (int i = 0; i < removals; ++i)
        NotifyRemoval(lk);
}

// Finds the earliest next event over the attached devices, with Before handling tick wrap. Empty
// means no device has anything planned.
std::optional<uint32_t> SimPlatform::NextDeviceEvent() {
    std::optional<uint32_t> best;
    auto consider = [&](std::optional<uint32_t> t) {
        if (t && (!best || Before(*t, *best))) best = t;
    };
    for (auto& p : serial_)
        consider(p->dev->NextEventTime(clock_.Tick()));
    for (auto& d : hid_)
        consider(d->dev->NextEventTime(clock_.Tick()));
    return best;
}

// The flag is written later, when the given time comes, so it has to stay alive until then. The
// store is atomic because another thread may be polling it.
void SimPlatform::RaiseAt(uint32_t elapsedMs, volatile int32_t* flag) {
    At(elapsedMs, [flag] { __atomic_store_n(flag, 1, __ATOMIC_RELAXED); });
}

// Posts one removal to each open watcher, then waits for those watchers to finish with it, so that
// code running after a removal sees its effects in a repeatable order. The wait releases mu_;
// without that the watcher threads could not enter Pump.
void SimPlatform::NotifyRemoval(Lock& lk) {
    struct Target {
        Watcher* w;
        uint64_t n;
        std::shared_ptr<ThreadRec> owner;
    };
    std::vector<Target> targets;
    for (Watcher* w : watchers_) {
        if (w->closed) continue;
        ++w->posted;
        // The count just posted is kept as the goal: a watcher at posted 3 is done once handled
        // reaches 3, and later posts do not prolong this wait.
        targets.push_back({w, w->posted, w->owner});
    }
    if (targets.empty()) return;
    cv_.notify_all();
    if (VirtualClock::Follows()) return; // the monitor itself never waits for itself
    // A real-time limit, so a watcher that stops pumping delays the caller but cannot hang it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(syncTimeoutMs);
    cv_.wait_until(lk, until, [&] {
        for (auto& t : targets) {
            if (t.owner && t.owner->done) continue;
            // The pointer may be dangling after a wake-up, so it is looked up in the list before
            // it is dereferenced. The order of these checks matters.
            bool alive = std::find(watchers_.begin(), watchers_.end(), t.w) != watchers_.end();
            if (alive && t.w->handled >= t.n) continue;
            // A watcher that is closing hands over to its thread's end (the link is closed after).
            if (!t.owner && (!alive || t.w->closed)) continue;
            return false;
        }
        return true;
    });
}

void SimPlatform::CatchUp(Lock& lk) {
    ProcessDevices(lk);
}

std::optional<uint32_t> SimPlatform::NextEvent() {
    return NextDeviceEvent();
}

uint32_t SimPlatform::LastError() {
    return tl_error;
}

plat::NativeError SimPlatform::LastNativeError() {
    return plat::NativeError{tl_error, tl_reason};
}

// ---------------------------------------------------------------- output, files

void SimPlatform::DebugOutput(const wchar_t* text) {
    std::lock_guard<std::mutex> lk(mu_);
    debug_.emplace_back(text ? text : L"");
}

void SimPlatform::DebugOutputA(const char* text) {
    std::wstring w;
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
    // the wide character 0x00E9.
    for (const char* p = text ? text : ""; *p; ++p)
        w.push_back(wchar_t(static_cast<unsigned char>(*p)));
    std::lock_guard<std::mutex> lk(mu_);
    debug_.push_back(std::move(w));
}

std::vector<std::wstring> SimPlatform::DebugLines() {
    std::lock_guard<std::mutex> lk(mu_);
    return debug_;
}

void SimPlatform::FatalExit(int code) {
    // _Exit does not flush open streams, so without this call buffered log output would be lost.
    std::fflush(nullptr);
    std::_Exit(code);
}

// The console is an unbuffered temporary file, created on the first call and shared by later ones.
// The title and line count have no effect here. The result is null if the file cannot be created.
std::FILE* SimPlatform::OpenConsole(const wchar_t* title, int bufferLines) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!console_) {
        console_ = std::tmpfile();
        if (console_) std::setvbuf(console_, nullptr, _IONBF, 0);
    }
    return console_;
}

std::string SimPlatform::ConsoleText() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    if (!console_) return s;
    std::fflush(console_);
    // Takes the current position as the length, which holds because the stream is left at its end.
    // The final seek restores that and is also what C requires between reading and writing on an
    // update stream.
    long end = std::ftell(console_);
    std::rewind(console_);
    s.resize(end > 0 ? size_t(end) : 0);
    size_t got = s.empty() ? 0 : std::fread(&s[0], 1, s.size(), console_);
    s.resize(got);
    std::fseek(console_, 0, SEEK_END);
    return s;
}

bool SimPlatform::CurrentDirectory(std::wstring* out) {
    return plat::Native().CurrentDirectory(out);
}

std::FILE* SimPlatform::OpenFile(const wchar_t* path, const char* mode) {
    return plat::Native().OpenFile(path, mode);
}

std::FILE* SimPlatform::OpenLogFile(const wchar_t* path) {
    return plat::Native().OpenLogFile(path);
}

// ---------------------------------------------------------------- serial ports

SimPlatform::SerialHandle* SimPlatform::FindSerial(plat::Handle h) {
    auto it = serialHandles_.find(h);
    return it == serialHandles_.end() ? nullptr : it->second.get();
}

// Decides whether a handle can still do I/O and sets the error when it cannot. An RS-232 handle
// stays usable with the device switched off; a USB handle fails once the device is offline or has
// come back as a new generation.
bool SimPlatform::SerialUsable(SerialHandle* sh) {
    if (!sh) {
        SetError(kErrInvalidHandle);
        return false;
    }
    SerialPort& p = *sh->port;
    if (p.opt.kind == SerialKind::UsbVirtual &&
        (!p.dev->Online(clock_.Tick()) || sh->generation != p.dev->Generation())) {
        SetError(kErrBadCommand);
        return false;
    }
    return true;
}

plat::Handle SimPlatform::SerialOpen(const wchar_t* name) {
    Lock lk(mu_);
    ProcessDevices(lk);
    std::wstring want = name ? name : L"";
    SerialPort* port = nullptr;
    for (auto& p : serial_) {
        // An absent port is skipped, so opening it reports file not found. Such an attempt belongs
        // to no port and leaves no history entry.
        if (!SerialPresent(*p)) continue;
        uint32_t g =
            p->opt.kind == SerialKind::UsbVirtual && p->dev->Model().Config().faults.newNameAfterReboot
                ? p->dev->Generation()
                : 0;
        if (NameOf(p->attachName, p->opt.namesAfterReboot, g) == want) port = p.get();
    }
    if (!port) {
        SetError(kErrFileNotFound);
        return plat::kInvalidHandle;
    }
    SerialCall call;
    call.kind = SerialCall::Open;
    call.at = clock_.Tick();
    call.name = want;
    // The injected fault is checked first and brings its own code and reason; a port that is
    // already open gives access denied. Both attempts are recorded as failed calls.
    if (port->opt.failOpen || port->open != plat::kInvalidHandle) {
        if (port->opt.failOpen)
            SetError(port->opt.errorCode, port->opt.failReason);
        else
            SetError(kErrAccessDenied);
        call.ok = false;
        port->history.push_back(call);
        return plat::kInvalidHandle;
    }
    if (port->opt.kind == SerialKind::UsbVirtual && port->dcbGeneration != port->dev->Generation()) {
        port->dcb = port->opt.initialDcb; // a new device instance starts from the driver's defaults
        port->dcbGeneration = port->dev->Generation();
    }
    plat::Handle h = NewHandle();
    auto sh = std::make_unique<SerialHandle>();
    sh->port = port;
    sh->generation = port->dev->Generation();
    serialHandles_[h] = std::move(sh);
    port->open = h;
    call.handle = h;
    port->history.push_back(call);
    return h;
}

// Time-outs are stored per handle and are used for stalled writes; SerialRead takes its wait from
// its own argument. An injected failure leaves the old values in place.
bool SimPlatform::SerialSetTimeouts(plat::Handle h, const FlashCommTimeouts& t) {
    Lock lk(mu_);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    SerialCall c;
    c.kind = SerialCall::SetTimeouts;
    c.at = clock_.Tick();
    c.handle = h;
    c.timeouts = t;
    c.ok = !sh->port->opt.failSetTimeouts;
    sh->port->history.push_back(c);
    if (!c.ok) SetError(sh->port->opt.errorCode, sh->port->opt.failReason);
    if (c.ok) sh->timeouts = t;
    return c.ok;
}

bool SimPlatform::SerialSetupComm(plat::Handle h, uint32_t inQueue, uint32_t outQueue) {
    Lock lk(mu_);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    SerialCall c;
    c.kind = SerialCall::SetupComm;
    c.at = clock_.Tick();
    c.handle = h;
    c.a = inQueue;
    c.b = outQueue;
    c.ok = !sh->port->opt.failSetupComm;
    sh->port->history.push_back(c);
    if (!c.ok) SetError(sh->port->opt.errorCode, sh->port->opt.failReason);
    return c.ok;
}

bool SimPlatform::SerialSetState(plat::Handle h, const FlashDcb& dcb) {
    Lock lk(mu_);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    SerialCall c;
    c.kind = SerialCall::SetState;
    c.at = clock_.Tick();
    c.handle = h;
    c.dcb = dcb;
    c.ok = !sh->port->opt.failSetState;
    sh->port->history.push_back(c);
    if (!c.ok) {
        SetError(sh->port->opt.errorCode, sh->port->opt.failReason);
        return false;
    }
    // Takes effect for later transfers, because ProcessDevices and the write path pass these
    // settings to the device with each call. A failed call has returned above with the old
    // settings intact.
    sh->port->dcb = dcb;
    return true;
}

bool SimPlatform::SerialGetState(plat::Handle h, FlashDcb* dcb) {
    Lock lk(mu_);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    SerialCall c;
    c.kind = SerialCall::GetState;
    c.at = clock_.Tick();
    c.handle = h;
    c.dcb = sh->port->dcb;
    c.ok = !sh->port->opt.failGetState;
    sh->port->history.push_back(c);
    if (!c.ok) {
        SetError(sh->port->opt.errorCode, sh->port->opt.failReason);
        return false;
    }
    if (dcb) *dcb = sh->port->dcb;
    return true;
}

bool SimPlatform::SerialPurge(plat::Handle h, uint32_t flags) {
    Lock lk(mu_);
    // Bytes already due are pulled in first, so the purge discards them too and they do not turn
    // up in the next read.
    ProcessDevices(lk);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    if (flags & (plat::kPurgeRxClear | plat::kPurgeRxAbort)) sh->rx.clear();
    SerialCall c;
    c.kind = SerialCall::Purge;
    c.at = clock_.Tick();
    c.handle = h;
    c.a = flags;
    sh->port->history.push_back(c);
    return true;
}

// Returns true with a count of 0 when the wait ends without data; false means the handle or device
// is gone. Bytes already buffered are returned at once, up to n, without waiting for the rest.
bool SimPlatform::SerialRead(plat::Handle h, void* buf, uint32_t n, uint32_t* got, uint32_t waitMs) {
    if (got) *got = 0;
    Lock lk(mu_);
    ProcessDevices(lk);
    SerialHandle* sh = FindSerial(h);
    // Bytes already received are read even when the device has just left; then reads fail.
    if (!(sh && !sh->rx.empty()) && !SerialUsable(sh)) return false;
    // Threads that follow the clock do not move it, so for them an empty buffer returns
    // immediately. For other threads a waitMs of 0 still advances time by emptyPollStepMs,
    // otherwise a polling loop would stand still in virtual time.
    if (sh->rx.empty() && !VirtualClock::Follows()) {
        uint32_t wait = waitMs ? waitMs : emptyPollStepMs;
        clock_.AdvanceTo(lk, clock_.Tick() + wait, [&] {
            // Looked up by number on each check, since another thread may close the handle while
            // the lock is released.
            SerialHandle* s = FindSerial(h);
            return !s || !s->rx.empty() || !SerialUsable(s);
        });
        sh = FindSerial(h);
        if (!(sh && !sh->rx.empty()) && !SerialUsable(sh)) return false;
    }
    uint32_t k = std::min<uint32_t>(n, uint32_t(sh->rx.size()));
    auto* out = static_cast<uint8_t*>(buf);
    for (uint32_t i = 0; i < k; ++i) {
        out[i] = sh->rx.front();
        sh->rx.pop_front();
    }
    if (got) *got = k;
    return true;
}

bool SimPlatform::SerialWrite(plat::Handle h, const void* buf, uint32_t n, uint32_t* written) {
    return SerialWriteBounded(h, buf, n, written, std::nullopt);
}

bool SimPlatform::SerialWriteFor(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
                                 uint32_t maxWaitMs) {
    return SerialWriteBounded(h, buf, n, written, maxWaitMs);
}

// Shared by both write calls. Acceptance can be partial: with n = 100, writeLimit 64 and room for
// 40, the limit makes it 64, the room makes it 40, and the call stalls. The result is still true,
// so callers must compare the written count with n.
bool SimPlatform::SerialWriteBounded(plat::Handle h, const void* buf, uint32_t n, uint32_t* written,
                                     std::optional<uint32_t> maxWaitMs) {
    if (written) *written = 0;
    Lock lk(mu_);
    ProcessDevices(lk);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    SerialPort& p = *sh->port;
    if (p.opt.failWrites) {
        SetError(p.opt.errorCode, p.opt.failReason);
        return false;
    }
    // A writeLimit of 0 means no limit. Being cut by the limit alone is not a stall, so that short
    // write returns without any wait.
    uint32_t k = p.opt.writeLimit ? std::min(n, p.opt.writeLimit) : n;
    const size_t room = p.dev->Room();
    const bool stalled = room < k;
    if (stalled) k = static_cast<uint32_t>(room);
    p.dev->Write(static_cast<const uint8_t*>(buf), k, clock_.Tick(), LineOf(p.dcb));
    if (written) *written = k;
    // Lets anything the device has due at this same tick reach the handle before the call returns
    // or stalls.
    ProcessDevices(lk);
    if (stalled) {
        // The line holds the write until its time-out; with none it would hold it for good,
        // which shows here as an hour.
        uint32_t limit = 3600u * 1000u;
        if (maxWaitMs) {
            limit = *maxWaitMs;
        } else {
            // Calculated from the requested n, not from the accepted part: a multiplier of 10, n =
            // 100 and a constant of 500 give 1500 ms. The 64-bit arithmetic keeps a large
            // multiplier from wrapping to a short wait.
            const uint64_t t = uint64_t(sh->timeouts.WriteTotalTimeoutMultiplier) * n +
                               sh->timeouts.WriteTotalTimeoutConstant;
            if (t) limit = static_cast<uint32_t>(std::min<uint64_t>(t, limit));
        }
        // The predicate is always false, so room that becomes free during the wait does not end it
        // early and the rest is not sent.
        clock_.AdvanceTo(lk, clock_.Tick() + limit, [] { return false; });
    }
    return true;
}

// Each call uses up one scripted value, so a test can show a queue draining, for example 3, 1, 0.
// With the script used up the queue reads as empty.
bool SimPlatform::SerialOutQueue(plat::Handle h, uint32_t* outQueue) {
    Lock lk(mu_);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    uint32_t v = 0;
    if (!sh->port->opt.outQueueScript.empty()) {
        v = sh->port->opt.outQueueScript.front();
        sh->port->opt.outQueueScript.pop_front();
    }
    if (outQueue) *outQueue = v;
    return true;
}

bool SimPlatform::SerialFlush(plat::Handle h) {
    Lock lk(mu_);
    return SerialUsable(FindSerial(h));
}

bool SimPlatform::SerialSetCommMask(plat::Handle h, uint32_t mask) {
    Lock lk(mu_);
    // Line changes already due are processed against the old mask and then cleared below, so a
    // later wait reports only changes after this call.
    ProcessDevices(lk);
    SerialHandle* sh = FindSerial(h);
    if (!SerialUsable(sh)) return false;
    SerialCall c;
    c.kind = SerialCall::SetCommMask;
    c.at = clock_.Tick();
    c.handle = h;
    c.a = mask;
    c.ok = !sh->port->opt.failSetCommMask;
    sh->port->history.push_back(c);
    if (!c.ok) {
        SetError(sh->port->opt.errorCode, sh->port->opt.failReason);
        return false;
    }
    sh->mask = mask;
    sh->dsrEvent = false;
    return true;
}

// Waits for a change of the DSR line, reported as kEvDsr. The order of the checks decides the
// outcome: an injected fault first, then a latched event, then the state of the handle, then the
// mask.
bool SimPlatform::SerialWaitCommEvent(plat::Handle h, uint32_t* events, uint32_t maxWaitMs) {
    if (events) *events = 0;
    Lock lk(mu_);
    ProcessDevices(lk);
    SerialHandle* sh = FindSerial(h);
    if (!sh) {
        SetError(kErrInvalidHandle);
        return false;
    }
    // Kept apart from the handle because the port outlives it; if the handle is closed during the
    // wait, the call can still be recorded.
    SerialPort* port = sh->port;
    SerialCall c;
    c.kind = SerialCall::WaitCommEvent;
    c.handle = h;
    bool ok = false;
    uint32_t error = 0;
    if (port->opt.failWaitCommEvent) {
        error = port->opt.errorCode;
    } else if (sh->dsrEvent) {
        ok = true; // an event since SetCommMask completes the wait at once
    } else if (!SerialUsable(sh)) {
        error = kErrBadCommand;
    } else if (!(sh->mask & plat::kEvDsr)) {
        error = kErrInvalidParameter;
    } else if (!VirtualClock::Follows()) {
        clock_.AdvanceTo(lk, clock_.Tick() + maxWaitMs, [&] {
            SerialHandle* s = FindSerial(h);
            return !s || s->dsrEvent;
        });
        sh = FindSerial(h);
        if (!sh)
            error = kErrInvalidHandle;
        else if (sh->dsrEvent)
            ok = true;
        else
            error = kErrTimeout;
    } else {
        error = kErrTimeout;
    }
    if (ok) {
        // Reporting the event uses it up, so one line change completes one wait.
        sh->dsrEvent = false;
        if (events) *events = plat::kEvDsr;
    } else {
        SetError(error);
    }
    // Stamped after the wait, so the history shows when the call ended, not when it began.
    c.at = clock_.Tick();
    c.a = ok ? plat::kEvDsr : 0;
    c.ok = ok;
    port->history.push_back(c);
    return ok;
}

void SimPlatform::SerialClose(plat::Handle h) {
    Lock lk(mu_);
    SerialHandle* sh = FindSerial(h);
    if (!sh) {
        SetError(kErrInvalidHandle);
        return;
    }
    SerialPort& p = *sh->port;
    SerialCall c;
    c.kind = SerialCall::Close;
    c.at = clock_.Tick();
    c.handle = h;
    // Saves the line settings in force at close, so the history shows what the port was left with.
    c.dcb = p.dcb;
    // A USB virtual port whose device instance has gone has no line settings left.
    c.ok = p.opt.kind == SerialKind::Rs232 ||
           (p.dev->Online(clock_.Tick()) && sh->generation == p.dev->Generation());
    p.history.push_back(c);
    if (p.open == h) p.open = plat::kInvalidHandle;
    serialHandles_.erase(h);
}

// ---------------------------------------------------------------- HID devices

SimPlatform::HidHandle* SimPlatform::FindHid(plat::Handle h) {
    auto it = hidHandles_.find(h);
    return it == hidHandles_.end() ? nullptr : it->second.get();
}

// Counterpart of SerialUsable, without an exception by port kind: being offline or a changed
// generation makes any HID handle fail with device not connected.
bool SimPlatform::HidUsable(HidHandle* hh) {
    if (!hh) {
        SetError(kErrInvalidHandle);
        return false;
    }
    if (!hh->dev->dev->Online(clock_.Tick()) || hh->generation != hh->dev->dev->Generation()) {
        SetError(kErrDeviceNotConnected);
        return false;
    }
    return true;
}

plat::Handle SimPlatform::HidOpen(const wchar_t* path, bool exclusive) {
    Lock lk(mu_);
    ProcessDevices(lk);
    std::wstring want = path ? path : L"";
    HidDevice* dev = nullptr;
    for (auto& d : hid_) {
        if (!d->dev->Online(clock_.Tick())) continue;
        uint32_t g = d->dev->Model().Config().faults.newNameAfterReboot ? d->dev->Generation() : 0;
        if (NameOf(d->attachName, d->opt.pathsAfterReboot, g) == want) dev = d.get();
    }
    if (!dev) {
        SetError(kErrFileNotFound);
        return plat::kInvalidHandle;
    }
    HidCall c;
    c.kind = exclusive ? HidCall::OpenExclusive : HidCall::OpenProbe;
    c.at = clock_.Tick();
    c.path = want;
    if (exclusive) {
        HidHandle* other = dev->exclusive != plat::kInvalidHandle ? FindHid(dev->exclusive) : nullptr;
        // An exclusive handle left over from before a reboot does not block a new open, unlike on
        // a serial port. The new handle then takes over as the receiver of reports.
        bool taken = other && other->generation == dev->dev->Generation();
        if (dev->opt.heldByOtherProgram || taken) {
            SetError(kErrSharingViolation, dev->opt.heldByOtherProgram ? dev->opt.failReason : std::string());
            c.ok = false;
            dev->history.push_back(c);
            return plat::kInvalidHandle;
        }
    }
    plat::Handle h = NewHandle();
    auto hh = std::make_unique<HidHandle>();
    hh->dev = dev;
    hh->generation = dev->dev->Generation();
    hh->exclusive = exclusive;
    hh->numBuffers = dev->opt.defaultInputBuffers;
    hidHandles_[h] = std::move(hh);
    if (exclusive) dev->exclusive = h;
    c.handle = h;
    dev->history.push_back(c);
    return h;
}

bool SimPlatform::HidGetAttributes(plat::Handle h, uint16_t* vendorId, uint16_t* productId) {
    Lock lk(mu_);
    ProcessDevices(lk);
    HidHandle* hh = FindHid(h);
    if (!HidUsable(hh)) return false;
    if (hh->dev->opt.failAttributes) {
        SetError(kErrGenFailure, hh->dev->opt.failReason);
        return false;
    }
    if (vendorId) *vendorId = hh->dev->opt.vendorId;
    if (productId) *productId = hh->dev->opt.productId;
    return true;
}

bool SimPlatform::HidGetCaps(plat::Handle h, plat::HidCaps* caps) {
    Lock lk(mu_);
    HidHandle* hh = FindHid(h);
    if (!HidUsable(hh)) return false;
    if (caps) *caps = hh->dev->opt.caps;
    return true;
}

bool SimPlatform::HidGetSerial(plat::Handle h, std::wstring* serial) {
    Lock lk(mu_);
    HidHandle* hh = FindHid(h);
    // An unknown serial number returns false without setting an error, so the last error may still
    // be that of an older call.
    if (!HidUsable(hh) || !hh->dev->opt.serialKnown) return false;
    if (serial) *serial = hh->dev->opt.serial;
    return true;
}

bool SimPlatform::HidSetNumInputBuffers(plat::Handle h, uint32_t count) {
    Lock lk(mu_);
    HidHandle* hh = FindHid(h);
    if (!HidUsable(hh)) return false;
    const HidOptions& o = hh->dev->opt;
    // Accepts 2 to 512, both included, unless an option rejects exactly 200 or 512. Together these
    // let a caller's fallback from 512 to 200 to the default be exercised.
    bool ok = count >= 2 && count <= 512 && !(count == 512 && o.failNumInputBuffers512) &&
              !(count == 200 && o.failNumInputBuffers200);
    HidCall c;
    c.kind = HidCall::SetNumInputBuffers;
    c.at = clock_.Tick();
    c.handle = h;
    c.a = count;
    c.ok = ok;
    hh->dev->history.push_back(c);
    if (!ok) {
        SetError(kErrInvalidParameter);
        return false;
    }
    // A smaller count does not trim the queue at once; the surplus goes when the next report
    // arrives in ProcessDevices.
    hh->numBuffers = count;
    return true;
}

// Delivers one queued report per call. Signalled means buf was filled, Timeout that nothing came
// in time, and Failed that the last error tells why. A clock-following thread with an empty queue
// gets Timeout without waiting.
plat::WaitResult SimPlatform::HidRead(plat::Handle h, void* buf, uint32_t len, uint32_t timeoutMs) {
    Lock lk(mu_);
    ProcessDevices(lk);
    HidHandle* hh = FindHid(h);
    // Reports already queued are read even when the device has just left; then reads fail.
    if (!(hh && !hh->queue.empty()) && !HidUsable(hh)) return plat::WaitResult::Failed;
    if (!hh->exclusive) {
        SetError(kErrAccessDenied);
        return plat::WaitResult::Failed;
    }
    // The buffer must hold a full input report; a longer one is accepted.
    if (len < hh->dev->opt.caps.InputReportByteLength) {
        SetError(kErrInvalidParameter);
        return plat::WaitResult::Failed;
    }
    if (hh->queue.empty() && !VirtualClock::Follows()) {
        clock_.AdvanceTo(lk, clock_.Tick() + timeoutMs, [&] {
            HidHandle* x = FindHid(h);
            return !x || !x->queue.empty() || !HidUsable(x);
        });
        // Fetched again because the handle may have been closed while the clock advanced with the
        // lock released.
        hh = FindHid(h);
        if (!(hh && !hh->queue.empty()) && !HidUsable(hh)) return plat::WaitResult::Failed;
    }
    if (hh->queue.empty()) return plat::WaitResult::Timeout;
    std::vector<uint8_t> rep = std::move(hh->queue.front());
    hh->queue.pop_front();
    // The whole buffer is cleared first, so a short report leaves no old data behind it: with len
    // 65 and a 10-byte report, the last 55 bytes are zero.
    std::fill_n(static_cast<uint8_t*>(buf), len, uint8_t(0));
    std::copy_n(rep.begin(), std::min<size_t>(len, rep.size()), static_cast<uint8_t*>(buf));
    return plat::WaitResult::Signalled;
}

plat::WaitResult SimPlatform::HidWrite(plat::Handle h, const void* buf, uint32_t len, uint32_t timeoutMs,
                                       uint32_t* written) {
    if (written) *written = 0;
    Lock lk(mu_);
    ProcessDevices(lk);
    HidHandle* hh = FindHid(h);
    if (!HidUsable(hh)) return plat::WaitResult::Failed;
    if (!hh->exclusive) {
        SetError(kErrAccessDenied);
        return plat::WaitResult::Failed;
    }
    // The length must match exactly, unlike in HidRead, where a larger buffer is allowed.
    if (len != hh->dev->opt.caps.OutputReportByteLength) {
        SetError(kErrInvalidParameter);
        return plat::WaitResult::Failed;
    }
    // The simulated time-out lets the full time pass and gives the device nothing, so written
    // stays 0.
    if (hh->dev->opt.writeTimeout) {
        if (!VirtualClock::Follows()) clock_.AdvanceTo(lk, clock_.Tick() + timeoutMs, nullptr);
        return plat::WaitResult::Timeout;
    }
    hh->dev->dev->WriteOutputReport(static_cast<const uint8_t*>(buf), len, clock_.Tick());
    if (written) *written = len;
    ProcessDevices(lk);
    return plat::WaitResult::Signalled;
}

bool SimPlatform::HidSetFeature(plat::Handle h, const void* buf, uint32_t len) {
    Lock lk(mu_);
    HidHandle* hh = FindHid(h);
    if (!HidUsable(hh)) return false;
    HidCall c;
    c.kind = HidCall::SetFeature;
    c.at = clock_.Tick();
    c.handle = h;
    const auto* b = static_cast<const uint8_t*>(buf);
    // Records the first two bytes as one number, high byte first: 0x01 0x02 is stored as 0x0102. A
    // report under two bytes is recorded as 0.
    c.a = len >= 2 ? uint32_t(b[0] << 8 | b[1]) : 0;
    c.ok = len == hh->dev->opt.caps.FeatureReportByteLength;
    hh->dev->history.push_back(c);
    if (!c.ok) {
        SetError(kErrInvalidParameter);
        return false;
    }
    hh->dev->dev->SetFeature(b, len, clock_.Tick());
    return true;
}

bool SimPlatform::HidPurge(plat::Handle h, uint32_t flags) {
    Lock lk(mu_);
    ProcessDevices(lk);
    HidHandle* hh = FindHid(h);
    if (!HidUsable(hh)) return false;
    if (flags & (plat::kPurgeRxClear | plat::kPurgeRxAbort)) hh->queue.clear();
    HidCall c;
    c.kind = HidCall::Purge;
    c.at = clock_.Tick();
    c.handle = h;
    c.a = flags;
    hh->dev->history.push_back(c);
    return true;
}

bool SimPlatform::HidFlush(plat::Handle h) {
    Lock lk(mu_);
    return HidUsable(FindHid(h));
}

void SimPlatform::HidClose(plat::Handle h) {
    Lock lk(mu_);
    HidHandle* hh = FindHid(h);
    if (!hh) {
        SetError(kErrInvalidHandle);
        return;
    }
    HidCall c;
    c.kind = HidCall::Close;
    c.at = clock_.Tick();
    c.handle = h;
    hh->dev->history.push_back(c);
    // Compared first, because a newer exclusive handle may have replaced this one after a reboot;
    // closing the old handle must not cut off the new one.
    if (hh->dev->exclusive == h) hh->dev->exclusive = plat::kInvalidHandle;
    hidHandles_.erase(h);
}

// ---------------------------------------------------------------- removal notifications

std::unique_ptr<plat::HidRemovalWatcher> SimPlatform::WatchHidRemovals(const wchar_t* className,
                                                                       plat::MonitorStage* failed) {
    std::lock_guard<std::mutex> lk(mu_);
    std::wstring name = className ? className : L"";
    plat::MonitorStage f = watcherFaults.failOpen;
    bool registered = classes_.count(name) != 0;
    // A RegisterClass fault bites only when the class is not yet registered, since otherwise no
    // registration takes place. The later stages fail regardless.
    bool fails = f == plat::MonitorStage::ClassInstance || f == plat::MonitorStage::CreateWindow ||
                 f == plat::MonitorStage::RegisterNotification ||
                 (f == plat::MonitorStage::RegisterClass && !registered);
    // A failure after registration leaves the class behind, so the retry finds it and
    // classRegistrations_ does not grow again.
    if (!registered && f != plat::MonitorStage::RegisterClass) {
        classes_.insert(name);
        ++classRegistrations_;
    }
    if (fails) {
        if (failed) *failed = f;
        SetError(watcherFaults.errorCode, watcherFaults.failReason);
        return nullptr;
    }
    if (failed) *failed = plat::MonitorStage::Ok;
    auto w = std::make_unique<Watcher>();
    w->className = name;
    // Null when the calling thread did not come from StartThread; NotifyRemoval then has no thread
    // end to wait for and stops at the close.
    w->owner = std::static_pointer_cast<ThreadRec>(tl_thread);
    watchers_.push_back(w.get());
    return std::make_unique<WatcherProxy>(this, std::move(w));
}

// Announces a removal without any device changing state, and waits for the watchers just as a real
// one does.
void SimPlatform::PostHidRemoval() {
    Lock lk(mu_);
    NotifyRemoval(lk);
}

int SimPlatform::WatchersOpen() {
    std::lock_guard<std::mutex> lk(mu_);
    return int(std::count_if(watchers_.begin(), watchers_.end(), [](Watcher* w) { return !w->closed; }));
}

int SimPlatform::ClassRegistrations() {
    std::lock_guard<std::mutex> lk(mu_);
    return classRegistrations_;
}

bool SimPlatform::ClassRegistered(const std::wstring& className) {
    std::lock_guard<std::mutex> lk(mu_);
    return classes_.count(className) != 0;
}

// ---------------------------------------------------------------- threads, notice box

plat::Handle SimPlatform::StartThread(plat::ThreadProc proc, void* arg) {
    std::lock_guard<std::mutex> lk(mu_);
    if (failStartThread || !proc) {
        SetError(8); // ERROR_NOT_ENOUGH_MEMORY
        return plat::kInvalidHandle;
    }
    plat::Handle h = NewHandle();
    auto rec = std::make_shared<ThreadRec>();
    auto t = std::make_unique<std::thread>([this, proc, arg, rec] {
        // Marks the thread as a clock follower before proc runs, so its waits return at once and
        // it cannot move virtual time itself.
        VirtualClock::FollowOnThisThread();
        tl_thread = rec;
        plat::SetCurrentForThread(this); // the monitor lives in the world that started it
        proc(arg);
        tl_thread.reset();
        // Taken only after proc has returned, so done means the thread's work is complete. Setting
        // it under mu_ and then notifying keeps a waiter in NotifyRemoval from missing it.
        std::lock_guard<std::mutex> done(mu_);
        rec->done = true;
        cv_.notify_all();
    });
    threads_[h] = {std::move(t), rec};
    return h;
}

// The entry is removed under the lock and joined outside it, because the ending thread needs mu_.
// A handle that is unknown or already joined is ignored.
void SimPlatform::JoinThread(plat::Handle thread) {
    std::unique_ptr<std::thread> t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = threads_.find(thread);
        if (it == threads_.end()) return;
        t = std::move(it->second.first);
        threads_.erase(it);
    }
    if (t->joinable()) t->join();
}

void SimPlatform::QueueNoticeAnswer(int answer) {
    std::lock_guard<std::mutex> lk(mu_);
    noticeAnswers_.push_back(answer);
}

std::vector<NoticeCall> SimPlatform::Notices() {
    std::lock_guard<std::mutex> lk(mu_);
    return notices_;
}

// Returns at once with the oldest queued answer, or the default when none is queued, and records
// text and answer together. A null text or title is stored as an empty string.
int SimPlatform::MessageBox(const wchar_t* text, const wchar_t* title, uint32_t type) {
    std::lock_guard<std::mutex> lk(mu_);
    int answer = defaultNoticeAnswer;
    if (!noticeAnswers_.empty()) {
        answer = noticeAnswers_.front();
        noticeAnswers_.pop_front();
    }
    notices_.push_back({text ? text : L"", title ? title : L"", type, answer});
    return answer;
}

} // namespace sim
