// Device identification: P_INFO, with RPTSCN as the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

class Channel;
class Log;
namespace plat {
class HostUi;
}

// Working record of the P_INFO reply parser.
struct PinfoRecord {
    int32_t lineCount;
    char name[32];
    char value[100];
};

inline constexpr size_t kPinfoAccumulatorSize = 4096;

// What one identification showed. No answer (nothing came, the reply was cut short, did not
// parse or lacks its flash line) is evidence of neither kind. The values are the ones the
// reboot loops and the log have always used for them.
enum class DeviceShown : int32_t { NoAnswer = -1, Corded = 0, Base = 1 };

// What identification knows of a device: its flash type, the scanners linked to it and its
// product name. An identification starts from what was known before and changes a fact only
// when a reply tells it (a reply that parses without error, or a RPTSCN list read whole).
struct DeviceFacts {
    int32_t m_deviceKind = 0; // the flash type
    int32_t m_linkedCount = 0;
    char m_appProductName[256] = {};
};

// What an identification gives back: what it showed and the facts after it.
struct Identification {
    DeviceShown shown = DeviceShown::NoAnswer;
    DeviceFacts facts;
    // A NAK byte came among what was read (after a transfer, a device's refusal of the image may
    // arrive in the middle of an identification).
    bool nakHeard = false;
};

// What a dialogue with the device needs besides its channel.
struct DialogueEnv {
    Log* log = nullptr;
    uint32_t responseTimeoutMs = 0;
    // The host's cancel request: once set, nothing more is asked.
    const volatile int32_t* cancel = nullptr;
    // Where the gate's notice box is shown; null: nowhere (the notice goes to the log and
    // counts as accepted, as where no box can be shown).
    plat::HostUi* ui = nullptr;
};

// P_INFO once, read until its end; RPTSCN when P_INFO is refused or not answered at all (the
// list counts once its empty line has come). A reply is read again once when nothing came
// within the time-out.
Identification IdentifyOnce(Channel& channel, const DialogueEnv& env, const DeviceFacts& known);
// IdentifyOnce, asked again (what came before drained) up to three times while it brings no
// answer. Shows Base for a cordless base, Corded for a corded device, NoAnswer when none came.
// A P_INFO answer that lacks its hub-connections or app-p_name line and has a line whose name
// may be that one spoilt on the line is doubtful: it is asked for again (at most four more
// times, for at most two more answers) until two answers agree. Two answers agree when they
// tell the same, their doubtful names included (a device's own lines come alike each time,
// spoilt ones seldom do), or else when they tell the same once each doubtful line is read as the
// line it may stand for. When none agree, the first answer without a doubtful line stands, or
// the first answer when every one was doubtful. Lines of other names cost nothing.
Identification IdentifyDevice(Channel& channel, const DialogueEnv& env, const DeviceFacts& known);

// Parses a reply (the accumulated text from its seventh byte on); the walk ends at length or
// at the first zero byte. A name longer than 31 characters or a value longer than 99 is cut to
// its buffer; the product name is taken from the line itself and cut at 255 characters.
// 1 for a cordless base, 0 otherwise.
int32_t ParsePinfoReply(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                        int32_t* flashType, char* productName256);
// Lines of a reply whose name the parser does not know but may be a spoilt form (two bytes
// lost, added or changed at most) of a line the reply lacks: "hub-connections" or "app-p_name".
struct PinfoDoubt {
    int32_t lines = 0;          // how many
    char names[128] = {};       // their names, each ended by a LF (cut at the buffer's end)
    bool hub = false;           // one may stand for the hub line ...
    int32_t hubLinked = 0;      // ... with this count
    bool name = false;          // one may stand for the product name line ...
    char productName[256] = {}; // ... with this value
};

// The same, telling a reply that does not parse (NoAnswer) from a corded device's. doubt, when
// given, receives the reply's doubtful lines.
DeviceShown ParsePinfoText(const char* text, size_t length, PinfoRecord* record, Log* log,
                           int32_t* linkedCount, int32_t* flashType, char* productName256,
                           PinfoDoubt* doubt = nullptr);
