// Device identification: P_INFO, with RPTSCN as the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

struct CFlashContext;
struct PinfoRecord;
class Log;

enum { IDENTIFY_LINK_SERIAL = 1, IDENTIFY_LINK_HID = 2 };

inline constexpr size_t kPinfoAccumulatorSize = 4096;

// What one identification showed. No answer (nothing came, the reply was cut short, did not
// parse or lacks its flash line) is evidence of neither kind.
enum { IDENTIFY_NO_ANSWER = -1, IDENTIFY_CORDED = 0, IDENTIFY_BASE = 1 };

// P_INFO once, read until its end; RPTSCN when P_INFO is refused or not answered at all (the
// list counts once its empty line has come). A reply is read again once when nothing came
// within the time-out. flashType is normally &ctx->m_deviceKind; the product name goes to
// ctx->m_appProductName. The out-values change only when a reply parses without error.
int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount);
// The same; on a serial link nakHeard tells whether a NAK byte came among what was read (after a
// transfer, a device's refusal of the image may arrive in the middle of an identification).
int32_t IdentifyOnce(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount,
                     bool* nakHeard);
// IdentifyOnce, asked again (what came before drained) up to three times while it brings no
// answer. 1 for a cordless base, 0 otherwise: a device that never answered counts as corded.
// A P_INFO answer that lacks its hub-connections or app-p_name line and has a line whose name
// may be that one spoilt on the line is doubtful: it is asked for again (at most four more
// times, for at most two more answers) until two answers agree. Two answers agree when they
// tell the same, their doubtful names included (a device's own lines come alike each time,
// spoilt ones seldom do), or else when they tell the same once each doubtful line is read as the
// line it may stand for. When none agree, the first answer without a doubtful line stands, or
// the first answer when every one was doubtful. Lines of other names cost nothing.
int32_t IdentifyDevice(CFlashContext* ctx, int32_t link, int32_t* flashType, int32_t* linkedCount);
// Parses a reply (the accumulated text from its seventh byte on); the walk ends at length or
// at the first zero byte. A name longer than 31 characters or a value longer than 99 is cut to
// its buffer; the product name is taken from the line itself and cut at 255 characters.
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

// The same, telling a reply that does not parse (IDENTIFY_NO_ANSWER) from a corded device's.
// doubt, when given, receives the reply's doubtful lines.
int32_t ParsePinfoText(const char* text, size_t length, PinfoRecord* record, Log* log, int32_t* linkedCount,
                       int32_t* flashType, char* productName256, PinfoDoubt* doubt = nullptr);
