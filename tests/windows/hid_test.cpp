// The HID backend's own logic (SetupAPI enumeration, hid.dll, overlapped reads and writes) over
// a scripted device below the system calls: the calls win32_hid.cpp makes on Windows, answered
// as Windows answers them.
#include "scripted_hid.h"

#include <cstdio>
#include <string>

namespace {

int g_passed = 0;
int g_failed = 0;

bool Check(bool ok, const char* what, int line, const std::string& detail = std::string()) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED line %d: %s\n", line, what);
        if (!detail.empty()) std::printf("  %s\n", detail.c_str());
    }
    return ok;
}
#define CHECK(cond) Check((cond), #cond, __LINE__)
#define CHECK_MSG(cond, msg) Check((cond), #cond, __LINE__, (msg))

plat::Platform& P() {
    return plat::Native();
}

std::string Faults(const scripted::World& w) {
    std::string all;
    for (const auto& f : w.faults)
        all += f + "; ";
    return all;
}

std::vector<uint8_t> Report(uint8_t first, size_t n = 64) {
    std::vector<uint8_t> r(n, 0);
    for (size_t i = 0; i < n; ++i)
        r[i] = static_cast<uint8_t>(first + i);
    return r;
}

plat::Handle OpenExclusive(scripted::World& w) {
    return P().HidOpen(w.devices.front().path.c_str(), true);
}

void EnumerationAndIdentity() {
    scripted::World w;
    w.Add();
    scripted::Device other;
    other.path = L"\\\\?\\hid#vid_046d&pid_c52b&mi_02#8&2a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    other.serial.clear();
    other.caps.Usage = 6;
    other.caps.UsagePage = 1;
    w.Add(other);
    scripted::Device gone;
    gone.path = L"\\\\?\\hid#vid_0c2e&pid_0b62#gone";
    gone.present = false;
    w.Add(gone);

    const auto paths = plat::win32::HidInterfacePaths();
    CHECK(paths.size() == 2);
    CHECK(paths.size() == 2 && paths[0] == w.devices[0].path && paths[1] == w.devices[1].path);
    CHECK(w.infoSetsHeld == 0); // the device information set is destroyed

    // The probing open (no access, shared) tells attributes, serial number and caps.
    const plat::Handle probe = P().HidOpen(paths[0].c_str(), false);
    CHECK(probe != plat::kInvalidHandle);
    uint16_t vid = 0, pid = 0;
    CHECK(P().HidGetAttributes(probe, &vid, &pid) && vid == 0x0C2E && pid == 0x0B61);
    std::wstring serial;
    CHECK(P().HidGetSerial(probe, &serial) && serial == L"17284B0123");
    plat::HidCaps caps;
    CHECK(P().HidGetCaps(probe, &caps));
    CHECK(caps.Usage == 2 && caps.UsagePage == 0xFF45 && caps.InputReportByteLength == 64 &&
          caps.OutputReportByteLength == 64 && caps.FeatureReportByteLength == 64);
    CHECK(w.preparsedHeld == 0);
    // A second probe while the first is open: shared opens do not exclude each other.
    const plat::Handle probe2 = P().HidOpen(paths[0].c_str(), false);
    CHECK(probe2 != plat::kInvalidHandle);
    // The exclusive open fails while another handle is open, with the sharing violation.
    CHECK(P().HidOpen(paths[0].c_str(), true) == plat::kInvalidHandle &&
          P().LastError() == ERROR_SHARING_VIOLATION);
    P().HidClose(probe);
    P().HidClose(probe2);

    const plat::Handle h2 = P().HidOpen(paths[1].c_str(), false);
    CHECK(!P().HidGetSerial(h2, &serial)); // a device without a serial number
    CHECK(P().HidGetCaps(h2, &caps) && caps.Usage == 6 && caps.UsagePage == 1);
    P().HidClose(h2);
    CHECK(P().HidOpen(gone.path.c_str(), false) == plat::kInvalidHandle &&
          P().LastError() == ERROR_FILE_NOT_FOUND);

    // The exclusive handle: input buffers, feature report (the whole of it).
    const plat::Handle h = OpenExclusive(w);
    CHECK(h != plat::kInvalidHandle);
    CHECK(P().HidSetNumInputBuffers(h, 512));
    CHECK(!P().HidSetNumInputBuffers(h, 513));
    const auto feature = Report(0xFE);
    CHECK(P().HidSetFeature(h, feature.data(), 64));
    CHECK(!P().HidSetFeature(h, feature.data(), 16));
    CHECK(w.devices[0].features.size() == 1 && w.devices[0].features[0] == feature);
    P().HidClose(h);
    CHECK(w.openHandles == 0 && w.openEvents == 0);
    CHECK_MSG(w.faults.empty(), Faults(w));
}

void ReportsArrivingLate() {
    scripted::World w;
    scripted::Device& d = w.Add();
    const plat::Handle h = OpenExclusive(w);
    CHECK(h != plat::kInvalidHandle);
    uint8_t buf[64];

    // One report due in 300 ms: a read of 1000 ms gets it then, not at its bound.
    d.reports.emplace_back(300, Report(1));
    CHECK(P().HidRead(h, buf, 64, 1000) == plat::WaitResult::Signalled);
    CHECK(w.now == 300);
    CHECK(std::vector<uint8_t>(buf, buf + 64) == Report(1));

    // Due in 500 ms, a read of 200 ms: a time-out, the read cancelled and waited out; the
    // report stays for the next read.
    d.reports.emplace_back(w.now + 500, Report(2));
    w.calls.clear();
    CHECK(P().HidRead(h, buf, 64, 200) == plat::WaitResult::Timeout);
    CHECK(P().LastError() == ERROR_TIMEOUT);
    CHECK(w.now == 500);
    CHECK(w.Count("CancelIo") == 1 && w.Count("GetOverlappedResult(wait)") == 1);
    CHECK(P().HidRead(h, buf, 64, 1000) == plat::WaitResult::Signalled);
    CHECK(w.now == 800 && buf[0] == 2);

    // A report already there: ReadFile completes at once.
    d.reports.emplace_back(w.now, Report(3));
    CHECK(P().HidRead(h, buf, 64, 0) == plat::WaitResult::Signalled && buf[0] == 3);

    // A short read: the bytes after it are zeros, not the buffer's earlier contents.
    d.shortReadBytes = 10;
    d.reports.emplace_back(w.now + 5, Report(4));
    std::fill(buf, buf + 64, uint8_t{0xEE});
    CHECK(P().HidRead(h, buf, 64, 100) == plat::WaitResult::Signalled);
    CHECK(buf[0] == 4 && buf[9] == 13);
    bool zeros = true;
    for (int i = 10; i < 64; ++i)
        zeros = zeros && buf[i] == 0;
    CHECK(zeros);

    // A buffer shorter than the input report is refused by the system.
    CHECK(P().HidRead(h, buf, 32, 100) == plat::WaitResult::Failed);
    P().HidClose(h);
    CHECK(w.openHandles == 0 && w.openEvents == 0);
    CHECK_MSG(w.faults.empty(), Faults(w));
}

void WritesTakenAndHeld() {
    scripted::World w;
    scripted::Device& d = w.Add();
    const plat::Handle h = OpenExclusive(w);
    const auto out = Report(0xFD);
    uint32_t written = 0;

    CHECK(P().HidWrite(h, out.data(), 64, 1000, &written) == plat::WaitResult::Signalled && written == 64);
    d.writeTakesMs = 40; // taken a little later
    CHECK(P().HidWrite(h, out.data(), 64, 1000, &written) == plat::WaitResult::Signalled && written == 64);
    CHECK(w.now == 40 && d.written.size() == 2);

    // Held past the bound: cancelled, waited out, nothing written, the write event usable again.
    d.writeTakesMs = ~0u;
    w.calls.clear();
    CHECK(P().HidWrite(h, out.data(), 64, 5000, &written) == plat::WaitResult::Timeout && written == 0);
    CHECK(P().LastError() == ERROR_TIMEOUT);
    CHECK(w.now == 5040);
    CHECK(w.Count("CancelIo") == 1 && w.Count("GetOverlappedResult(wait)") == 1);
    CHECK(d.written.size() == 2);
    d.writeTakesMs = 0;
    CHECK(P().HidWrite(h, out.data(), 64, 1000, &written) == plat::WaitResult::Signalled && written == 64);
    // A report of another length than the output report's is refused.
    CHECK(P().HidWrite(h, out.data(), 32, 1000, &written) == plat::WaitResult::Failed && written == 0);
    P().HidClose(h);
    CHECK(w.openHandles == 0 && w.openEvents == 0);
    CHECK_MSG(w.faults.empty(), Faults(w));
}

void RemovedMidRead() {
    scripted::World w;
    scripted::Device& d = w.Add();
    const plat::Handle h = OpenExclusive(w);
    uint8_t buf[64];
    d.removedAt = 250;
    // The read in flight fails when the device leaves, before its bound.
    CHECK(P().HidRead(h, buf, 64, 2000) == plat::WaitResult::Failed);
    CHECK(P().LastError() == ERROR_DEVICE_NOT_CONNECTED);
    CHECK(w.now == 250);
    // Every later call fails at once.
    CHECK(P().HidRead(h, buf, 64, 2000) == plat::WaitResult::Failed &&
          P().LastError() == ERROR_DEVICE_NOT_CONNECTED);
    CHECK(w.now == 250);
    uint32_t written = 0;
    CHECK(P().HidWrite(h, buf, 64, 1000, &written) == plat::WaitResult::Failed);
    uint16_t vid, pid;
    CHECK(!P().HidGetAttributes(h, &vid, &pid));
    P().HidClose(h);
    CHECK(w.openHandles == 0 && w.openEvents == 0);
    CHECK(plat::win32::HidInterfacePaths().empty());
    CHECK_MSG(w.faults.empty(), Faults(w));
}

} // namespace

int wmain() {
    EnumerationAndIdentity();
    ReportsArrivingLate();
    WritesTakenAndHeld();
    RemovedMidRead();
    std::printf("hid_test: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
