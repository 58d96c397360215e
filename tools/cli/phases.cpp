/*
 * Turns the library's log lines, byte counts and storage status into the progress of one flash.
 * TakePhaseLine, TakeBytes and TakeStorage all work on a PhaseState of the caller's and change its
 * phase through Advance, which moves forward only, so late or repeated reports do no harm. Their
 * true result means there is something new to show, and PhaseText words it. LogTail delivers what
 * was added to a log file since its last read.
 */
#include "phases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plovant03/plovant03.h"

namespace cli {
namespace {

bool Has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// Gives the number that follows text and any spaces: "No. of Scanners Linked = 2" yields 2. A
// missing text or anything but a digit there, a minus sign included, yields -1, so callers can
// test the sign.
int32_t NumberAfter(const std::string& line, const char* text) {
    const size_t at = line.find(text);
    if (at == std::string::npos) return -1;
    const char* p = line.c_str() + at + std::strlen(text);
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9') return -1;
    return static_cast<int32_t>(std::strtol(p, nullptr, 10));
}

} // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::Opening:
        return "opening";
    case Phase::Identifying:
        return "identifying";
    case Phase::Checking:
        return "checking";
    case Phase::Sending:
        return "sending";
    case Phase::Storing:
        return "storing";
    case Phase::Rebooting:
        return "rebooting";
    case Phase::Relinking:
        return "relinking";
    case Phase::Closing:
        return "closing";
    default:
        return "";
    }
}

// Relies on the enumerators standing in the order of the work. Phases may be skipped, so the
// reboot clock starts at the first phase from Rebooting on, whichever that is; a negative rebootAt
// means not started.
bool Advance(Phase phase, double now, PhaseState* s) {
    if (static_cast<int>(phase) <= static_cast<int>(s->phase)) return false;
    if (phase >= Phase::Rebooting && s->rebootAt < 0) s->rebootAt = now;
    s->phase = phase;
    return true;
}

bool TakePhaseLine(const std::string& line, double now, PhaseState* s) {
    // The identification is asked again throughout the reboot loop: its count of linked
    // scanners then tells how many are back.
    if (const int32_t n = NumberAfter(line, "No. of Scanners Linked ="); n >= 0) {
        // The total is fixed once sending starts; later counts say how many are back. With 3
        // scanners and 1 relinked, a line with 2 returns true though the phase stays the same.
        if (s->phase < Phase::Sending) s->scanners = n;
        s->linkedNow = n;
        if (s->phase == Phase::Relinking && n != s->relinked) {
            s->relinked = n;
            return true;
        }
    }
    // No return here: the same line goes on to the tests below and starts Rebooting.
    if (const int32_t d = NumberAfter(line, "Reboot Loop with threshold as :"); d > 0) s->deadline = d;
    if (Has(line, "Serial Device:") || Has(line, "Enter USB_") || Has(line, "FlashScanner firmware:"))
        return Advance(Phase::Opening, now, s);
    if (Has(line, "Send prepare handshaking") || Has(line, "PINFO") || Has(line, "RPTSCN"))
        return s->phase < Phase::Sending && Advance(Phase::Identifying, now, s);
    if (Has(line, "Checking compatability") || Has(line, "COMPID") || Has(line, "Compatible Id is"))
        return s->phase < Phase::Sending && Advance(Phase::Checking, now, s);
    if (Has(line, "Receiver is Ready") || Has(line, "Sending Firmware Data"))
        return Advance(Phase::Sending, now, s);
    if (Has(line, "Finish sending Last Packet")) return Advance(Phase::Storing, now, s);
    if (Has(line, "VELTRAN Transmission Successfull") || Has(line, "Reboot Loop with threshold") ||
        Has(line, "Entering USB Reboot Loop"))
        return Advance(Phase::Rebooting, now, s);
    // The first such line sets the starting count: with 3 scanners and 2 last reported, relinking
    // starts at 2 of 3. A count that is unknown or above the total starts it at 0.
    if (Has(line, "Waiting for Reconnect") || Has(line, "Waiting for RF scanner to relink")) {
        // The base's report of the pass that saw the drop comes just before: those still on it.
        if (s->phase != Phase::Relinking)
            s->relinked = s->linkedNow >= 0 && s->linkedNow <= s->scanners ? s->linkedNow : 0;
        return Advance(Phase::Relinking, now, s);
    }
    if (Has(line, "Reboot Loop Done") || Has(line, "Corded Device is Ready to Communicate") ||
        Has(line, "Exit Serial Reboot Loop")) {
        if (s->phase == Phase::Relinking) s->relinked = s->scanners;
        // Before the reboot these lines do not count as the end.
        return s->phase >= Phase::Rebooting && Advance(Phase::Closing, now, s);
    }
    return false;
}

bool TakeBytes(uint32_t sent, uint32_t total, double now, PhaseState* s) {
    // A total of 0 means the size is not known, so the phase stays at Sending whatever was sent.
    if (total && sent >= total) return Advance(Phase::Storing, now, s);
    return Advance(Phase::Sending, now, s);
}

bool TakeStorage(int32_t status, double now, PhaseState* s) {
    // Only a stored image leads to a reboot worth waiting for; other results go straight to
    // Closing.
    if (status == FLASH_STORAGE_STORED) return Advance(Phase::Rebooting, now, s);
    return Advance(Phase::Closing, now, s);
}

std::string PhaseText(const PhaseState& s, double now) {
    switch (s.phase) {
    case Phase::Opening:
        return "opening the port";
    case Phase::Identifying:
        return "identifying";
    case Phase::Checking:
        return "checking the file against the scanner";
    case Phase::Storing:
        return "storing the image";
    case Phase::Rebooting: {
        // Whole seconds, cut off: a reboot begun at 10.0 and shown at 22.7 reads 12 s.
        const long elapsed = s.rebootAt < 0 ? 0 : static_cast<long>(now - s.rebootAt);
        return "waiting for the reboot: " + std::to_string(elapsed) + " s of " + std::to_string(s.deadline) +
               " s";
    }
    case Phase::Relinking:
        return "relinking: " + std::to_string(s.relinked) + " of " + std::to_string(s.scanners) + " scanner" +
               (s.scanners == 1 ? "" : "s");
    case Phase::Closing:
        return "closing the port";
    default:
        return {};
    }
}

// Opens the file anew on each call and goes on from offset_. A file that cannot be opened gives ""
// and leaves the offset, so the next call tries the same place again.
std::string LogTail::ReadNew() {
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) return {};
    std::string out;
    if (std::fseek(f, static_cast<long>(offset_), SEEK_SET) == 0) {
        char buffer[8192];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() < (1u << 20))
            out.append(buffer, n);
        // Counts just the bytes kept. At 1 MiB the loop drops the chunk it has just read, and the
        // next call reads it again from here.
        offset_ += static_cast<long long>(out.size());
    }
    std::fclose(f);
    return out;
}

} // namespace cli
